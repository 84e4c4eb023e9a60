#ifndef GPUTRACE_EXPORTER_GZIP_BODY_H
#define GPUTRACE_EXPORTER_GZIP_BODY_H

/// The exposition gzipped for the clients that take gzip, made once per
/// round of readings and shared by every scrape of that round.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

/// `text` in the gzip format (zlib's deflate at its default level). Null
/// only when zlib cannot allocate its state, then the caller sends `text`
/// as it is.
std::shared_ptr<const std::string> Gzip(std::string_view text);

/// The gzipped form of the last exposition asked for: made again only when
/// the exposition is another one than the last (a new round). Safe to call
/// from several threads.
class GzipCache {
 public:
  /// The gzipped `plain`, or null when it could not be made.
  std::shared_ptr<const std::string> Of(const std::shared_ptr<const std::string>& plain);

 private:
  std::mutex mutex_;
  std::shared_ptr<const std::string> plain_;
  std::shared_ptr<const std::string> gzipped_;
};

#endif  // GPUTRACE_EXPORTER_GZIP_BODY_H
