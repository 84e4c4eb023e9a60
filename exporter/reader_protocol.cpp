// The frames between the exporter and its reader: written field by field,
// read back with a bound check at every field.

#include "exporter/reader_protocol.h"

namespace {

// The first payload byte, checked by Reader::Kind, so that a listing is never taken for readings
// or the other way round.
constexpr char kListingKind = 'L';
constexpr char kReadingsKind = 'R';

// Builds one frame in a single string: kFrameHeaderSize zero bytes kept for the length, then the
// kind byte, then each field appended in call order. Frame() must come last, since it moves the
// string out.
class Writer {
 public:
  explicit Writer(char kind) : bytes_(kFrameHeaderSize, '\0') { bytes_.push_back(kind); }
  // Four bytes, least significant first: 0x01020304 goes out as 04 03 02 01.
  void Number(std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
      bytes_.push_back(static_cast<char>((value >> shift) & 0xFFU));
    }
  }
  // Same bits as Number, and Reader::Signed casts them back, so -7 goes out as 0xFFFFFFF9 and
  // comes back as -7.
  void Signed(std::int32_t value) { Number(static_cast<std::uint32_t>(value)); }
  // Length in front, no terminator, so NUL bytes and newlines inside the text go through
  // unchanged.
  void Text(const std::string& text) {
    Number(static_cast<std::uint32_t>(text.size()));
    bytes_.append(text);
  }
  // The length goes in front once everything is written.
  std::string Frame() {
    // The length counts the kind byte and every field but not the header. A readings frame for two
    // adapters has 1 + 4 + 2 * 16 = 37 payload bytes, so its header is 37, 0, 0, 0.
    const auto length = static_cast<std::uint32_t>(bytes_.size() - kFrameHeaderSize);
    for (std::size_t i = 0; i < kFrameHeaderSize; ++i) {
      bytes_[i] = static_cast<char>((length >> (8 * i)) & 0xFFU);
    }
    return std::move(bytes_);
  }

 private:
  std::string bytes_;
};

// Takes a payload apart from the front. Once any field fails, Fail empties what is left, so every
// later call fails too and AtEnd stays false; callers can take all fields in a row and check only
// once at the end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool Kind(char kind) {
    if (bytes_.empty() || bytes_[0] != kind) {
      return Fail();
    }
    bytes_.remove_prefix(1);
    return true;
  }
  bool Number(std::uint32_t& value) {
    if (bytes_.size() < 4) {
      return Fail();
    }
    value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes_[i])) << (8 * i);
    }
    bytes_.remove_prefix(4);
    return true;
  }
  // The value is set even when the read fails; only Ok or AtEnd say whether it counts.
  bool Signed(std::int32_t& value) {
    std::uint32_t raw = 0;
    const bool read = Number(raw);
    value = static_cast<std::int32_t>(raw);
    return read;
  }
  // Only 0 or 1 is a flag; any other number fails the whole payload.
  bool Flag(bool& value) {
    std::uint32_t raw = 0;
    if (!Number(raw) || raw > 1) {
      return Fail();
    }
    value = raw == 1;
    return true;
  }
  bool Text(std::string& text) {
    std::uint32_t size = 0;
    // The size is checked against the bytes left after its own four, so a length that runs past
    // the end fails instead of reading beyond the view.
    if (!Number(size) || size > bytes_.size()) {
      return Fail();
    }
    text.assign(bytes_.substr(0, size));
    bytes_.remove_prefix(size);
    return true;
  }
  // A count of items of at least `leastItemSize` bytes each: never more than
  // the bytes left could hold, so a garbled count allocates nothing.
  bool Count(std::uint32_t& count, std::size_t leastItemSize) {
    if (!Number(count) || count > bytes_.size() / leastItemSize) {
      return Fail();
    }
    return true;
  }
  bool Ok() const { return ok_; }
  bool AtEnd() const { return ok_ && bytes_.empty(); }

 private:
  bool Fail() {
    ok_ = false;
    bytes_ = {};
    return false;
  }
  std::string_view bytes_;
  bool ok_ = true;
};

// kLabelCount must match the entries of kLabels, and kStateFields the four fields written per
// state in EncodeReadings; both set the least item size given to Count.
constexpr std::size_t kLabelCount = 10;
constexpr std::size_t kStateFields = 4;

// The order here is the order on the wire, shared by EncodeListing and DecodeListing.
std::string AdapterLabels::*const kLabels[kLabelCount] = {
    &AdapterLabels::adapter, &AdapterLabels::udid,   &AdapterLabels::name,
    &AdapterLabels::display, &AdapterLabels::pnp,    &AdapterLabels::vendorId,
    &AdapterLabels::bus,     &AdapterLabels::device, &AdapterLabels::function,
    &AdapterLabels::driver};

}  // namespace

std::string EncodeListing(const ReaderListing& listing) {
  Writer writer(kListingKind);
  writer.Number(listing.up ? 1U : 0U);
  writer.Text(listing.module);
  writer.Text(listing.said);
  writer.Number(static_cast<std::uint32_t>(listing.adapters.size()));
  for (const AdapterLabels& adapter : listing.adapters) {
    for (const auto label : kLabels) {
      writer.Text(adapter.*label);
    }
  }
  return writer.Frame();
}

std::string EncodeReadings(const std::vector<AdapterState>& states) {
  Writer writer(kReadingsKind);
  writer.Number(static_cast<std::uint32_t>(states.size()));
  for (const AdapterState& state : states) {
    writer.Number(state.activeKnown ? 1U : 0U);
    writer.Number(state.active ? 1U : 0U);
    writer.Signed(state.temperatureStatus);
    writer.Signed(state.milliDegrees);
  }
  return writer.Frame();
}

// The header is always four bytes, so Number cannot fail here; the bound check then turns 0 or
// anything over kLongestPayload into nothing.
std::optional<std::uint32_t> DecodePayloadLength(const char (&header)[kFrameHeaderSize]) {
  std::uint32_t length = 0;
  Reader reader(std::string_view(header, kFrameHeaderSize));
  reader.Number(length);
  if (length == 0 || length > kLongestPayload) {
    return std::nullopt;
  }
  return length;
}

std::optional<ReaderListing> DecodeListing(std::string_view payload) {
  Reader reader(payload);
  ReaderListing listing;
  std::uint32_t count = 0;
  reader.Kind(kListingKind);
  reader.Flag(listing.up);
  reader.Text(listing.module);
  reader.Text(listing.said);
  // Each adapter takes at least ten empty texts of four length bytes, 40 bytes: with 100 bytes
  // left the count can be at most 2.
  reader.Count(count, kLabelCount * 4);
  // A failed Count can leave the garbled number in count, so the vector is sized only once it
  // passed.
  if (reader.Ok()) {
    listing.adapters.resize(count);
  }
  for (AdapterLabels& adapter : listing.adapters) {
    for (const auto label : kLabels) {
      reader.Text(adapter.*label);
    }
  }
  // Fails when any field failed or bytes remain after the last adapter.
  if (!reader.AtEnd()) {
    return std::nullopt;
  }
  return listing;
}

std::optional<std::vector<AdapterState>> DecodeReadings(std::string_view payload,
                                                        std::size_t expectedCount) {
  Reader reader(payload);
  std::uint32_t count = 0;
  reader.Kind(kReadingsKind);
  reader.Count(count, kStateFields * 4);
  // The count must match what the exporter expects, and this is checked before any vector is made.
  if (!reader.Ok() || count != expectedCount) {
    return std::nullopt;
  }
  std::vector<AdapterState> states(count);
  for (AdapterState& state : states) {
    reader.Flag(state.activeKnown);
    reader.Flag(state.active);
    reader.Signed(state.temperatureStatus);
    reader.Signed(state.milliDegrees);
  }
  if (!reader.AtEnd()) {
    return std::nullopt;
  }
  return states;
}
