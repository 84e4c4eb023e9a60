#include "exporter/http_exposition.h"

#include <gtest/gtest.h>

namespace {

// Readings whose text the test sets, counting the times it is asked.
class SetReadings : public MetricsSource {
 public:
  std::shared_ptr<const std::string> Metrics() override {
    ++asked;
    return text;
  }
  std::shared_ptr<const std::string> text = std::make_shared<const std::string>("gputrace_up 1\n");
  int asked = 0;
};

TEST(HttpExposition, TheProcessStartTimeGoesBeforeTheReadingsAndIsMadeOncePerRound) {
  SetReadings readings;
  HttpExposition exposition(
      readings, std::chrono::system_clock::time_point{std::chrono::milliseconds(1765655000250)});
  const auto first = exposition.Metrics();
  EXPECT_EQ(*first,
            "# HELP process_start_time_seconds When the exporter started, in seconds since 1970 "
            "(UTC).\n"
            "# TYPE process_start_time_seconds gauge\n"
            "process_start_time_seconds 1765655000.250\n"
            "gputrace_up 1\n");
  // The same round of readings: the same text, not a copy.
  EXPECT_EQ(exposition.Metrics(), first);
  readings.text = std::make_shared<const std::string>("gputrace_up 0\n");
  const auto second = exposition.Metrics();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->substr(second->size() - 14), "gputrace_up 0\n");
  EXPECT_EQ(readings.asked, 3);
}

}  // namespace
