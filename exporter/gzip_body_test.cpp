// The gzipped exposition: zlib's inflate gives the text back, and one
// round's text is gzipped once.
#include "exporter/gzip_body.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace {

std::string Gunzip(const std::string& gzipped) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  std::string text(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzipped.data()));
  stream.avail_in = static_cast<uInt>(gzipped.size());
  stream.next_out = reinterpret_cast<Bytef*>(text.data());
  stream.avail_out = static_cast<uInt>(text.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  text.resize(stream.total_out);
  inflateEnd(&stream);
  return text;
}

TEST(GzipBody, InflatesToTheSameText) {
  for (const std::string& text :
       {std::string(), std::string("gputrace_up 1\n"), std::string(200000, 'x')}) {
    const std::shared_ptr<const std::string> gzipped = Gzip(text);
    ASSERT_NE(gzipped, nullptr);
    EXPECT_EQ(gzipped->substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(Gunzip(*gzipped), text);
  }
}

TEST(GzipBody, OneRoundIsGzippedOnce) {
  GzipCache cache;
  const auto round = std::make_shared<const std::string>("gputrace_up 1\n");
  const std::shared_ptr<const std::string> first = cache.Of(round);
  EXPECT_EQ(cache.Of(round), first);
  const auto next = std::make_shared<const std::string>("gputrace_up 0\n");
  const std::shared_ptr<const std::string> second = cache.Of(next);
  EXPECT_NE(second, first);
  EXPECT_EQ(Gunzip(*second), *next);
}

}  // namespace
