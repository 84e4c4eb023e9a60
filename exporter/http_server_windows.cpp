#include "exporter/http_server.h"

const char* HttpUnavailable() {
  return "HTTP is not served on Windows yet: use --textfile.directory, and windows_exporter's "
         "textfile collector";
}

std::unique_ptr<HttpServer> StartHttpServer(const ListenAddress&, MetricsSource&,
                                            std::string& error) {
  error = HttpUnavailable();
  return nullptr;
}
