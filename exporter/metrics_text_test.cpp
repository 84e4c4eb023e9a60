#include "exporter/metrics_text.h"

#include <gtest/gtest.h>

namespace {

TEST(MetricsText, LabelValuesEscapeBackslashQuoteAndLineFeed) {
  EXPECT_EQ(EscapeLabelValue(R"(\\.\DISPLAY1)"), R"(\\\\.\\DISPLAY1)");
  EXPECT_EQ(EscapeLabelValue("say \"hi\"\nnow"), "say \\\"hi\\\"\\nnow");
  EXPECT_EQ(EscapeLabelValue("caf\xC3\xA9 ?"), "caf\xC3\xA9 ?");
}

TEST(MetricsText, ThousandthsBecomeDegreesWithTheDigitsNeeded) {
  const std::pair<std::int32_t, const char*> cases[] = {
      {41000, "41"},
      {41500, "41.5"},
      {36125, "36.125"},
      {1, "0.001"},
      {-500, "-0.5"},
      {-41050, "-41.05"},
      {0, "0"},
      {2147483647, "2147483.647"},
      {-2147483647 - 1, "-2147483.648"},
  };
  for (const auto& [milliDegrees, text] : cases) {
    EXPECT_EQ(FormatMilliDegrees(milliDegrees), text) << milliDegrees;
  }
}

AdapterLabels Labels(const char* adapter, const char* udid, const char* name) {
  AdapterLabels labels;
  labels.adapter = adapter;
  labels.udid = udid;
  labels.name = name;
  labels.display = R"(\\.\DISPLAY1)";
  labels.pnp = R"(PCI\VEN_1E61)";
  labels.vendorId = "7777";
  labels.bus = "3";
  labels.device = "0";
  labels.function = "0";
  labels.driver = "d";
  return labels;
}

// The exposition's head, the same in every state: the build, then whether
// the library is up.
std::string Head(bool up) {
  return std::string(
             "# HELP gputrace_exporter_build_info The version gputrace-exporter was built "
             "as.\n"
             "# TYPE gputrace_exporter_build_info gauge\n"
             "gputrace_exporter_build_info{version=\"") +
         kExporterVersion +
         "\"} 1\n"
         "# HELP gputrace_up Whether the display library was loaded, initialised and its "
         "adapters listed (1) or not (0).\n"
         "# TYPE gputrace_up gauge\n" +
         (up ? "gputrace_up 1\n" : "gputrace_up 0\n");
}

std::string Counters(int crashes, int hangs) {
  return "# HELP gputrace_library_crashes_total How many times the process that calls the "
         "display library crashed since the exporter started.\n"
         "# TYPE gputrace_library_crashes_total counter\n"
         "gputrace_library_crashes_total " +
         std::to_string(crashes) +
         "\n"
         "# HELP gputrace_library_hangs_total How many times the process that calls the display "
         "library was ended because a call did not return, since the exporter started.\n"
         "# TYPE gputrace_library_hangs_total counter\n"
         "gputrace_library_hangs_total " +
         std::to_string(hangs) + "\n";
}

TEST(MetricsText, AnExpositionHasEveryFamilyAndOnlyTheReadingsThatSucceeded) {
  const std::vector<AdapterSeries> adapters =
      PrepareAdapterSeries({Labels("0", "U0", "Card \"A\""), Labels("1", "U1", "Card B")});
  std::vector<AdapterState> states(2);
  states[0] = {true, true, 0, 41500};
  states[1] = {false, false, -10, 0};
  MetricsView view;
  view.up = true;
  view.module = "libatiadlxx.so";
  view.adapters = &adapters;
  view.states = &states;
  view.libraryCrashes = 3;
  EXPECT_EQ(
      FormatMetrics(view),
      Head(true) +
          "# HELP gputrace_library_info The display library module that answered.\n"
          "# TYPE gputrace_library_info gauge\n"
          "gputrace_library_info{module=\"libatiadlxx.so\"} 1\n" +
          Counters(3, 0) +
          "# HELP gputrace_adapters How many adapters the display library listed.\n"
          "# TYPE gputrace_adapters gauge\n"
          "gputrace_adapters 2\n"
          "# HELP gputrace_adapter_info Each adapter's identity as the display library reports "
          "it.\n"
          "# TYPE gputrace_adapter_info gauge\n"
          "gputrace_adapter_info{adapter=\"0\",udid=\"U0\",name=\"Card "
          "\\\"A\\\"\",display=\"\\\\\\\\."
          "\\\\DISPLAY1\",pnp=\"PCI\\\\VEN_1E61\",vendor_id=\"7777\",bus=\"3\",device=\"0\","
          "function=\"0\",driver=\"d\"} 1\n"
          "gputrace_adapter_info{adapter=\"1\",udid=\"U1\",name=\"Card B\",display=\"\\\\\\\\."
          "\\\\DISPLAY1\",pnp=\"PCI\\\\VEN_1E61\",vendor_id=\"7777\",bus=\"3\",device=\"0\","
          "function=\"0\",driver=\"d\"} 1\n"
          "# HELP gputrace_adapter_active Whether the display library says the adapter is active "
          "(1) "
          "or not (0).\n"
          "# TYPE gputrace_adapter_active gauge\n"
          "gputrace_adapter_active{udid=\"U0\"} 1\n"
          "# HELP gputrace_adapter_temperature_celsius The adapter's last temperature reading, "
          "present only when it succeeded.\n"
          "# TYPE gputrace_adapter_temperature_celsius gauge\n"
          "gputrace_adapter_temperature_celsius{udid=\"U0\"} 41.5\n"
          "# HELP gputrace_adapter_temperature_status The display library's status of the last "
          "temperature reading: 0 read; any other code (asleep, no sensor, gone) is the library's "
          "own, explained under TEMPERATURE STATUSES in gputrace(1) (on Windows, under \"Not "
          "available\" in README.txt).\n"
          "# TYPE gputrace_adapter_temperature_status gauge\n"
          "gputrace_adapter_temperature_status{udid=\"U0\"} 0\n"
          "gputrace_adapter_temperature_status{udid=\"U1\"} -10\n");
}

TEST(MetricsText, ALibraryThatIsNotUpHasNoAdapterSeriesButItsCountersFromZero) {
  MetricsView view;
  view.up = false;
  EXPECT_EQ(FormatMetrics(view), Head(false) + Counters(0, 0));
  view.libraryHangs = 18446744073709551615u;
  EXPECT_NE(FormatMetrics(view).find("\ngputrace_library_hangs_total 18446744073709551615\n"),
            std::string::npos);
  view.module = "atiadlxy.dll";
  const std::string text = FormatMetrics(view);
  EXPECT_NE(text.find("gputrace_library_info{module=\"atiadlxy.dll\"} 1\n"), std::string::npos);
  EXPECT_EQ(text.find("gputrace_adapters"), std::string::npos);
}

TEST(MetricsText, NoAdaptersIsACountOfZeroWithoutEmptyFamilies) {
  const std::vector<AdapterSeries> adapters;
  const std::vector<AdapterState> states;
  MetricsView view;
  view.up = true;
  view.module = "m";
  view.adapters = &adapters;
  view.states = &states;
  const std::string text = FormatMetrics(view);
  EXPECT_NE(text.find("gputrace_adapters 0\n"), std::string::npos);
  EXPECT_EQ(text.find("gputrace_adapter_"), std::string::npos);
}

// Which series each adapter has: its reading series keyed by its UDID alone,
// by its position too when it has no UDID, and none for a second listing of
// one UDID; its info line always with both.
TEST(MetricsText, ReadingSeriesAreKeyedByUdidAndTheInfoSeriesByPositionToo) {
  struct Case {
    const char* adapter;
    const char* udid;
    const char* labels;  // of the reading series; empty: none
  };
  const Case cases[] = {
      {"0", "PCI_VEN_1002&DEV_73BF", "{udid=\"PCI_VEN_1002&DEV_73BF\"}"},
      {"1", "", "{adapter=\"1\",udid=\"\"}"},
      {"2", "PCI_VEN_1002&DEV_73BF", ""},
      {"3", "", "{adapter=\"3\",udid=\"\"}"},
      {"4", "U\"4\"", "{udid=\"U\\\"4\\\"\"}"},
      {"5", "PCI_VEN_1002&DEV_73BF", ""},
  };
  std::vector<AdapterLabels> labels;
  for (const Case& testCase : cases) {
    labels.push_back(Labels(testCase.adapter, testCase.udid, "n"));
  }
  const std::vector<AdapterSeries> series = PrepareAdapterSeries(labels);
  ASSERT_EQ(series.size(), std::size(cases));
  for (std::size_t i = 0; i < series.size(); ++i) {
    SCOPED_TRACE(cases[i].adapter);
    EXPECT_EQ(series[i].labels, cases[i].labels);
    EXPECT_EQ(series[i].HasReadings(), cases[i].labels[0] != '\0');
    EXPECT_EQ(
        series[i].infoLine.rfind(
            std::string("gputrace_adapter_info{adapter=\"") + cases[i].adapter + "\",udid=\"", 0),
        0u);
  }
}

TEST(MetricsText, AnAdapterListedAgainUnderOneUdidHasOnlyItsInfoLine) {
  const std::vector<AdapterSeries> adapters = PrepareAdapterSeries(
      {Labels("0", "U0", "Output 1"), Labels("1", "U0", "Output 2"), Labels("2", "", "Other")});
  // The second listing's state is never read; whatever it holds is not shown.
  const std::vector<AdapterState> states = {
      {true, true, 0, 50000}, {true, false, 0, 99000}, {true, true, -3, 0}};
  MetricsView view;
  view.up = true;
  view.adapters = &adapters;
  view.states = &states;
  const std::string text = FormatMetrics(view);
  const std::string samples[] = {
      "\ngputrace_adapters 3\n",
      "\ngputrace_adapter_active{udid=\"U0\"} 1\n",
      "\ngputrace_adapter_active{adapter=\"2\",udid=\"\"} 1\n",
      "\ngputrace_adapter_temperature_celsius{udid=\"U0\"} 50\n",
      "\ngputrace_adapter_temperature_status{udid=\"U0\"} 0\n",
      "\ngputrace_adapter_temperature_status{adapter=\"2\",udid=\"\"} -3\n",
  };
  for (const std::string& sample : samples) {
    EXPECT_NE(text.find(sample), std::string::npos) << sample;
  }
  EXPECT_EQ(text.find(" 99\n"), std::string::npos);
  EXPECT_EQ(text.find("gputrace_adapter_active{udid=\"U0\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("gputrace_adapter_info{adapter=\"1\",udid=\"U0\",name=\"Output 2\""),
            std::string::npos);
  // One sample per reading family for U0, whatever its listings.
  std::size_t count = 0;
  for (std::size_t at = text.find("{udid=\"U0\"}"); at != std::string::npos;
       at = text.find("{udid=\"U0\"}", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3u);
}

TEST(MetricsText, TheStartTimeIsInSecondsSince1970WithItsMilliseconds) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {1765655000123, "1765655000.123"},
      {1765655000000, "1765655000.000"},
      {5, "0.005"},
  };
  for (const auto& [milliseconds, value] : cases) {
    const std::chrono::system_clock::time_point start{std::chrono::milliseconds(milliseconds)};
    EXPECT_EQ(FormatProcessStartTime(start),
              std::string("# HELP process_start_time_seconds When the exporter started, in "
                          "seconds since 1970 (UTC).\n"
                          "# TYPE process_start_time_seconds gauge\n"
                          "process_start_time_seconds ") +
                  value + "\n");
  }
}

}  // namespace
