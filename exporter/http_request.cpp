// The exporter's checks of a request's line and heads, the same for every
// server library.
#include "exporter/http_request.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
      return false;
    }
  }
  return true;
}

// The target's path: an origin-form target up to its query; an absolute
// form's path after its scheme and authority ("/" when it has none). Empty
// when the target is neither.
std::string_view TargetPath(std::string_view target) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (StartsWithNoCase(target, scheme)) {
      const std::size_t slash = target.find_first_of("/?", scheme.size());
      if (slash == std::string_view::npos || target[slash] == '?') {
        return "/";
      }
      target.remove_prefix(slash);
      break;
    }
  }
  if (target.empty() || target.front() != '/') {
    return {};
  }
  return target.substr(0, target.find('?'));
}

// The path with its escapes decoded; false when an escape is not two hex
// digits or decodes to NUL, which no file name holds and which would cut
// the path short in a C string.
bool Unescape(std::string_view path, std::string& decoded) {
  decoded.clear();
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      decoded += path[i];
      continue;
    }
    if (i + 2 >= path.size()) {
      return false;
    }
    const int high = HexDigit(path[i + 1]);
    const int low = HexDigit(path[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) {
      return false;
    }
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

double Quality(std::string_view parameters) {
  const std::size_t q = parameters.find("q=");
  if (q == std::string_view::npos) {
    return 1;
  }
  const std::string value(parameters.substr(q + 2));
  return std::strtod(value.c_str(), nullptr);
}

std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

RequestVerdict CheckRequest(const RequestHead& request) {
  RequestVerdict verdict;
  if (request.lineBytes > kRequestLimit) {
    verdict.status = 414;
    return verdict;
  }
  if (request.headerBytes > kRequestLimit) {
    verdict.status = 431;
    return verdict;
  }
  if (request.version == "HTTP/1.1" && !request.hasHost) {
    return verdict;
  }
  std::string path;
  const std::string_view raw = TargetPath(request.target);
  if (raw.empty() || !Unescape(raw, path)) {
    return verdict;
  }
  if (path == "/") {
    verdict.resource = Resource::kLandingPage;
  } else if (path == "/metrics") {
    verdict.resource = Resource::kMetrics;
  } else {
    verdict.status = 404;
    return verdict;
  }
  verdict.head = request.method == "HEAD";
  verdict.status = verdict.head || request.method == "GET" ? 200 : 405;
  return verdict;
}

bool AcceptsGzip(std::string_view acceptEncoding) {
  double any = 0;
  while (!acceptEncoding.empty()) {
    const std::size_t comma = std::min(acceptEncoding.find(','), acceptEncoding.size());
    const std::string_view item = acceptEncoding.substr(0, comma);
    acceptEncoding.remove_prefix(std::min(comma + 1, acceptEncoding.size()));
    const std::size_t semicolon = std::min(item.find(';'), item.size());
    const std::string_view coding = Trimmed(item.substr(0, semicolon));
    const double quality = Quality(item.substr(semicolon));
    if (coding.size() == 4 && StartsWithNoCase(coding, "gzip")) {
      return quality > 0;
    }
    if (coding == "*") {
      any = quality;
    }
  }
  return any > 0;
}
