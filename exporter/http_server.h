#ifndef GPUTRACE_EXPORTER_HTTP_SERVER_H
#define GPUTRACE_EXPORTER_HTTP_SERVER_H

/// The exporter's HTTP endpoint: `GET /metrics` answers the exposition with
/// Content-Type "text/plain; version=0.0.4; charset=utf-8", `GET /` a short
/// page that links to it, `HEAD` the same heads; any other path is 404 and
/// any other method 405. One file per system: GNU libmicrohttpd on Linux
/// (which also takes `HOST:PORT` with a host name, gzip and keep-alive), the
/// system's HTTP Server API on Windows.

#include <memory>
#include <string>

#include "exporter/exporter_options.h"
#include "exporter/web_config.h"

/// What every system's server answers: the exposition's content type, the
/// page at `/` and the body of a 404.
extern const char kMetricsContentType[];
extern const char kLandingPage[];
extern const char kNotFoundText[];

/// Where the exposition comes from, asked once per scrape, from the
/// server's threads, possibly several at once.
class MetricsSource {
 public:
  virtual ~MetricsSource() = default;
  virtual std::shared_ptr<const std::string> Metrics() = 0;
};

/// A server that runs until it is destroyed.
class HttpServer {
 public:
  virtual ~HttpServer() = default;
};

/// Serves `source` at `address` from now on, with a fixed number of threads,
/// a limit on the request's size and on the time a client may take to send
/// it, so that many clients, or clients that send nothing, neither hold
/// other scrapes up for long nor grow the memory the server takes. With
/// `webConfig` (null without --web.config.file; it outlives the server),
/// every request asks it first: `Authorizes` with the request's
/// Authorization header (401 with `WWW-Authenticate: Basic` when not), and
/// `Current()->headers` go on every answer; TLS as `Current()->tls` says.
/// Returns null when the address cannot be served, with `error` saying why.
std::unique_ptr<HttpServer> StartHttpServer(const ListenAddress& address, MetricsSource& source,
                                            WebConfigHolder* webConfig, std::string& error);

#endif  // GPUTRACE_EXPORTER_HTTP_SERVER_H
