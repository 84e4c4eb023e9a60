#ifndef GPUTRACE_EXPORTER_HTTP_EXPOSITION_H
#define GPUTRACE_EXPORTER_HTTP_EXPOSITION_H

/// What HTTP serves: the readings' exposition with the exporter process's
/// own series in front, which a textfile leaves out (a textfile collector
/// has its own process series of the same names).

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "exporter/http_server.h"

class HttpExposition : public MetricsSource {
 public:
  /// Borrows `readings` for its life; `start` is when the exporter started.
  HttpExposition(MetricsSource& readings, std::chrono::system_clock::time_point start);
  /// The readings' text with the process series before it, made again only
  /// when the readings' text is a new one, so that scrapes that share a
  /// round of readings share this text too. Safe from several threads.
  std::shared_ptr<const std::string> Metrics() override;

 private:
  MetricsSource& readings_;
  const std::string processSeries_;
  std::mutex mutex_;
  std::shared_ptr<const std::string> lastReadings_;
  std::shared_ptr<const std::string> text_;
};

#endif  // GPUTRACE_EXPORTER_HTTP_EXPOSITION_H
