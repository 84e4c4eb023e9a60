// The exposition gzipped with zlib, once per round.
#include "exporter/gzip_body.h"

#include <zlib.h>

std::shared_ptr<const std::string> Gzip(std::string_view text) {
  z_stream stream{};
  // 15 bits of window, plus 16: a gzip header and trailer instead of zlib's.
  constexpr int kGzipWindow = 15 + 16;
  constexpr int kMemoryLevel = 8;
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, kMemoryLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return nullptr;
  }
  auto gzipped = std::make_shared<std::string>(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(gzipped->data());
  stream.avail_out = static_cast<uInt>(gzipped->size());
  // deflateBound leaves room for the whole stream: one call finishes it.
  const int finished = deflate(&stream, Z_FINISH);
  gzipped->resize(stream.total_out);
  deflateEnd(&stream);
  if (finished != Z_STREAM_END) {
    return nullptr;
  }
  return gzipped;
}

std::shared_ptr<const std::string> GzipCache::Of(const std::shared_ptr<const std::string>& plain) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (plain != plain_ || gzipped_ == nullptr) {
    gzipped_ = Gzip(*plain);
    plain_ = plain;
  }
  return gzipped_;
}
