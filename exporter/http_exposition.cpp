// HTTP's exposition: the process series in front of the readings' text.
#include "exporter/http_exposition.h"

#include "exporter/metrics_text.h"

HttpExposition::HttpExposition(MetricsSource& readings, std::chrono::system_clock::time_point start)
    : readings_(readings), processSeries_(FormatProcessStartTime(start)) {}

std::shared_ptr<const std::string> HttpExposition::Metrics() {
  std::shared_ptr<const std::string> readings = readings_.Metrics();
  const std::lock_guard<std::mutex> lock(mutex_);
  if (readings != lastReadings_) {
    text_ = std::make_shared<const std::string>(processSeries_ + *readings);
    lastReadings_ = std::move(readings);
  }
  return text_;
}
