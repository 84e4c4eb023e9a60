#ifndef GPUTRACE_EXPORTER_READER_PROTOCOL_H
#define GPUTRACE_EXPORTER_READER_PROTOCOL_H

/// What the exporter and its reader process say to each other over their
/// pipes. The exporter sends one request byte; the reader answers with one
/// frame: a 4-byte length (little-endian) and that many bytes of payload,
/// which starts with its kind. Every field is checked when it is taken
/// apart: a frame that is short, too long, of another kind or with bytes
/// left over is a failure, never a reading.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/metrics_text.h"

/// The internal argument that makes the exporter a reader.
constexpr char kReaderArgument[] = "--internal.reader";

/// The requests: a round of readings, the adapters listed again (answered
/// with a listing, as the first answer), or the end of the reader's use.
constexpr char kReadRequest = 'R';
constexpr char kListAgainRequest = 'L';
constexpr char kEndRequest = 'E';

/// The length field's size, and the most a payload may hold.
constexpr std::size_t kFrameHeaderSize = 4;
constexpr std::uint32_t kLongestPayload = 16U * 1024U * 1024U;

/// The reader's first answer: whether it bound the library and listed its
/// adapters, what it would have said on standard error if not, and the
/// adapters.
struct ReaderListing {
  bool up = false;
  std::string module;
  std::string said;
  std::vector<AdapterLabels> adapters;
};

/// Each payload with its length field in front.
std::string EncodeListing(const ReaderListing& listing);
std::string EncodeReadings(const std::vector<AdapterState>& states);

/// The payload's length from a frame's first kFrameHeaderSize bytes;
/// nothing when it is 0 or over kLongestPayload.
std::optional<std::uint32_t> DecodePayloadLength(const char (&header)[kFrameHeaderSize]);

/// Takes a payload apart; nothing when it is not exactly one well-formed
/// answer of that kind. Readings must be `expectedCount` long.
std::optional<ReaderListing> DecodeListing(std::string_view payload);
std::optional<std::vector<AdapterState>> DecodeReadings(std::string_view payload,
                                                        std::size_t expectedCount);

#endif  // GPUTRACE_EXPORTER_READER_PROTOCOL_H
