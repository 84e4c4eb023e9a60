/*
 * Checks the frame encoding both ways: a listing and readings come back as sent, while truncated,
 * padded, mistyped or over-counted payloads are refused. It also checks the header's length bound
 * at 0 and at kLongestPayload.
 */
#include "exporter/reader_protocol.h"

#include <gtest/gtest.h>

namespace {

ReaderListing TwoAdapters() {
  ReaderListing listing;
  listing.up = true;
  listing.module = "libatiadlxx.so";
  AdapterLabels first;
  first.adapter = "0";
  first.udid = "PCI_VEN_1002&DEV_73BF";
  // Twelve bytes holding a quote, a newline and NUL bytes, to show that text fields carry any
  // byte.
  first.name = std::string("Card \"A\"\n\0x", 12);
  AdapterLabels second = first;
  second.adapter = "1";
  second.driver = "drv";
  listing.adapters = {first, second};
  return listing;
}

std::string Payload(const std::string& frame) { return frame.substr(kFrameHeaderSize); }

TEST(ReaderProtocol, AListingAndReadingsComeBackAsSent) {
  const std::string frame = EncodeListing(TwoAdapters());
  char header[kFrameHeaderSize];
  frame.copy(header, kFrameHeaderSize);
  EXPECT_EQ(DecodePayloadLength(header), frame.size() - kFrameHeaderSize);
  const std::optional<ReaderListing> listing = DecodeListing(Payload(frame));
  ASSERT_TRUE(listing.has_value());
  EXPECT_TRUE(listing->up);
  EXPECT_EQ(listing->module, "libatiadlxx.so");
  ASSERT_EQ(listing->adapters.size(), 2u);
  EXPECT_EQ(listing->adapters[0].name, TwoAdapters().adapters[0].name);
  EXPECT_EQ(listing->adapters[1].driver, "drv");

  std::vector<AdapterState> states(2);
  states[0] = {true, true, 0, -41500};
  states[1] = {false, false, -7, 0};
  const std::optional<std::vector<AdapterState>> back =
      DecodeReadings(Payload(EncodeReadings(states)), 2);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)[0].milliDegrees, -41500);
  EXPECT_TRUE((*back)[0].active);
  EXPECT_EQ((*back)[1].temperatureStatus, -7);
  EXPECT_FALSE((*back)[1].activeKnown);
}

// Whatever a reader writes that is not exactly one answer is a failure:
// cut short anywhere, with bytes after it, of another kind or count, or
// with a count that the bytes cannot hold.
TEST(ReaderProtocol, AnythingButOneWholeAnswerIsRefused) {
  // Every prefix short of the whole, from empty up, must fail; the empty one fails already at the
  // kind byte.
  const std::string listing = Payload(EncodeListing(TwoAdapters()));
  for (std::size_t size = 0; size < listing.size(); ++size) {
    EXPECT_FALSE(DecodeListing(listing.substr(0, size)).has_value()) << "cut to " << size;
  }
  EXPECT_FALSE(DecodeListing(listing + "x").has_value());
  const std::string readings = Payload(EncodeReadings(std::vector<AdapterState>(2)));
  EXPECT_FALSE(DecodeListing(readings).has_value());
  EXPECT_FALSE(DecodeReadings(listing, 2).has_value());
  EXPECT_FALSE(DecodeReadings(readings, 3).has_value());
  for (std::size_t size = 0; size < readings.size(); ++size) {
    EXPECT_FALSE(DecodeReadings(readings.substr(0, size), 2).has_value()) << "cut to " << size;
  }
  // Bytes 1 to 4 are the count after the kind byte. 0x7fffffff is far over the 32 bytes left
  // divided by 16, so Count refuses it before anything is allocated, even with a matching expected
  // count.
  std::string huge = readings;
  huge.replace(1, 4, "\xff\xff\xff\x7f");
  EXPECT_FALSE(DecodeReadings(huge, 0x7fffffff).has_value());
  std::string notAFlag = readings;
  // Byte 5 is the first byte of the first state's activeKnown flag, and 2 is no flag.
  notAFlag[5] = 2;
  EXPECT_FALSE(DecodeReadings(notAFlag, 2).has_value());
}

TEST(ReaderProtocol, ALengthOfNothingOrOverTheLimitIsRefused) {
  // {0, 0, 0, 1} is 1 << 24, exactly kLongestPayload and so taken. {1, 0, 0, 1} is one more and
  // refused, as are 0 and all ones.
  const struct {
    const char header[kFrameHeaderSize];
    bool taken;
  } cases[] = {
      {{0, 0, 0, 0}, false}, {{1, 0, 0, 0}, true},
      {{0, 0, 0, 1}, true},  // 16 MiB exactly
      {{1, 0, 0, 1}, false}, {{'\xff', '\xff', '\xff', '\xff'}, false},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(DecodePayloadLength(each.header).has_value(), each.taken);
  }
}

}  // namespace
