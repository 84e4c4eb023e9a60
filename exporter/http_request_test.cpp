// The request checks that every server shares: one table of requests and
// their statuses, and the Accept-Encoding values that take gzip.
#include "exporter/http_request.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct RequestCase {
  const char* method;
  std::string target;
  const char* version;
  bool hasHost;
  std::size_t headerBytes;
  int status;
  Resource resource;
};

TEST(HttpRequest, EachRequestGetsItsStatus) {
  const std::string longTarget = "/metrics?" + std::string(kRequestLimit, 'a');
  const RequestCase cases[] = {
      {"GET", "/metrics", "HTTP/1.1", true, 20, 200, Resource::kMetrics},
      {"HEAD", "/", "HTTP/1.1", true, 20, 200, Resource::kLandingPage},
      {"GET", "/metrics?name[]=x", "HTTP/1.0", false, 0, 200, Resource::kMetrics},
      {"GET", "/%6detrics", "HTTP/1.1", true, 20, 200, Resource::kMetrics},
      {"GET", "http://host:9877/metrics", "HTTP/1.1", true, 20, 200, Resource::kMetrics},
      {"GET", "HTTPS://host", "HTTP/1.1", true, 20, 200, Resource::kLandingPage},
      {"GET", "http://host?x", "HTTP/1.1", true, 20, 200, Resource::kLandingPage},
      {"GET", "/metrics", "HTTP/1.1", false, 0, 400, Resource::kNone},
      {"GET", "/metrics%00.html", "HTTP/1.1", true, 20, 400, Resource::kNone},
      {"GET", "/metrics%zz", "HTTP/1.1", true, 20, 400, Resource::kNone},
      {"GET", "/metrics%2", "HTTP/1.1", true, 20, 400, Resource::kNone},
      {"GET", "metrics", "HTTP/1.1", true, 20, 400, Resource::kNone},
      {"GET", "*", "HTTP/1.1", true, 20, 400, Resource::kNone},
      {"GET", "/metrics/", "HTTP/1.1", true, 20, 404, Resource::kNone},
      {"GET", "/%2Fmetrics", "HTTP/1.1", true, 20, 404, Resource::kNone},
      {"POST", "/metrics", "HTTP/1.1", true, 20, 405, Resource::kMetrics},
      {"OPTIONS", "/", "HTTP/1.1", true, 20, 405, Resource::kLandingPage},
      {"POST", "/nowhere", "HTTP/1.1", true, 20, 404, Resource::kNone},
      {"GET", longTarget, "HTTP/1.1", true, 20, 414, Resource::kNone},
      {"GET", "/metrics", "HTTP/1.1", true, kRequestLimit + 1, 431, Resource::kNone},
      {"GET", "/metrics", "HTTP/1.1", true, kRequestLimit, 200, Resource::kMetrics},
  };
  for (const RequestCase& each : cases) {
    RequestHead request;
    request.method = each.method;
    request.target = each.target;
    request.version = each.version;
    request.hasHost = each.hasHost;
    request.lineBytes = request.method.size() + request.target.size() + request.version.size() + 2;
    request.headerBytes = each.headerBytes;
    const RequestVerdict verdict = CheckRequest(request);
    EXPECT_EQ(verdict.status, each.status) << each.method << " " << each.target.substr(0, 40);
    EXPECT_EQ(verdict.resource, each.resource) << each.method << " " << each.target.substr(0, 40);
    EXPECT_EQ(verdict.head, verdict.status == 200 && request.method == "HEAD");
  }
}

TEST(HttpRequest, GzipIsTakenUnlessItsQualityIs0) {
  for (const auto& [value, takes] : {std::pair<const char*, bool>{"gzip", true},
                                     {"gzip, deflate", true},
                                     {"deflate, GZIP;q=0.5", true},
                                     {"gzip;q=0", false},
                                     {"gzip;q=0.0, *", false},
                                     {"*", true},
                                     {"*;q=0", false},
                                     {"deflate", false},
                                     {"x-gzip", false},
                                     {"", false},
                                     {"identity", false}}) {
    EXPECT_EQ(AcceptsGzip(value), takes) << value;
  }
}

}  // namespace
