#ifndef GPUTRACE_EXPORTER_HTTP_REQUEST_H
#define GPUTRACE_EXPORTER_HTTP_REQUEST_H

/// What the exporter answers to a request whose line and heads the server
/// library has read: the checks that do not depend on the library (sizes,
/// the target's form and escapes, Host, method, path), made once here so
/// that every server gives the same status for the same request.

#include <cstddef>
#include <string_view>

/// The most bytes a request line, or a request's header lines together,
/// may take.
constexpr std::size_t kRequestLimit = 8192;

/// A request as read: its method, target and version as sent (the target
/// not yet unescaped), whether a Host header came, and the sizes of its
/// line and of its header lines.
struct RequestHead {
  std::string_view method;
  std::string_view target;
  std::string_view version;
  bool hasHost = false;
  std::size_t lineBytes = 0;
  std::size_t headerBytes = 0;
};

enum class Resource { kNone, kLandingPage, kMetrics };

/// The answer's status (200 for a resource, otherwise 400, 404, 405, 414 or
/// 431), which resource a 200 is for, and whether only the heads are sent.
struct RequestVerdict {
  int status = 400;
  Resource resource = Resource::kNone;
  bool head = false;
};

/// Checks, in this order: the line's size (414), the headers' size (431),
/// HTTP/1.1 without Host (400), the target - origin form, or absolute form
/// "http://host/path" answered like its path - with every escape valid and
/// none decoding to NUL (400), the path (404), the method, GET or HEAD
/// (405).
RequestVerdict CheckRequest(const RequestHead& request);

/// Whether an Accept-Encoding value takes gzip: a "gzip" or "*" coding
/// whose q is not 0.
bool AcceptsGzip(std::string_view acceptEncoding);

#endif  // GPUTRACE_EXPORTER_HTTP_REQUEST_H
