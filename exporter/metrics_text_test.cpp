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

AdapterSeries Series(const char* adapter, const char* udid, const char* name) {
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
  return PrepareAdapterSeries(labels);
}

TEST(MetricsText, AnExpositionHasEveryFamilyAndOnlyTheReadingsThatSucceeded) {
  const std::vector<AdapterSeries> adapters = {Series("0", "U0", "Card \"A\""),
                                               Series("1", "U1", "Card B")};
  std::vector<AdapterState> states(2);
  states[0] = {true, true, 0, 41500};
  states[1] = {false, false, -10, 0};
  MetricsView view;
  view.up = true;
  view.module = "libatiadlxx.so";
  view.adapters = &adapters;
  view.states = &states;
  EXPECT_EQ(
      FormatMetrics(view),
      "# HELP gputrace_up Whether the display library was loaded, initialised and its adapters "
      "listed (1) or not (0).\n"
      "# TYPE gputrace_up gauge\n"
      "gputrace_up 1\n"
      "# HELP gputrace_library_info The display library module that answered.\n"
      "# TYPE gputrace_library_info gauge\n"
      "gputrace_library_info{module=\"libatiadlxx.so\"} 1\n"
      "# HELP gputrace_adapters How many adapters the display library listed.\n"
      "# TYPE gputrace_adapters gauge\n"
      "gputrace_adapters 2\n"
      "# HELP gputrace_adapter_info Each adapter's identity as the display library reports it.\n"
      "# TYPE gputrace_adapter_info gauge\n"
      "gputrace_adapter_info{adapter=\"0\",udid=\"U0\",name=\"Card \\\"A\\\"\",display=\"\\\\\\\\."
      "\\\\DISPLAY1\",pnp=\"PCI\\\\VEN_1E61\",vendor_id=\"7777\",bus=\"3\",device=\"0\","
      "function=\"0\",driver=\"d\"} 1\n"
      "gputrace_adapter_info{adapter=\"1\",udid=\"U1\",name=\"Card B\",display=\"\\\\\\\\."
      "\\\\DISPLAY1\",pnp=\"PCI\\\\VEN_1E61\",vendor_id=\"7777\",bus=\"3\",device=\"0\","
      "function=\"0\",driver=\"d\"} 1\n"
      "# HELP gputrace_adapter_active Whether the display library says the adapter is active (1) "
      "or not (0).\n"
      "# TYPE gputrace_adapter_active gauge\n"
      "gputrace_adapter_active{adapter=\"0\",udid=\"U0\"} 1\n"
      "# HELP gputrace_adapter_temperature_celsius The adapter's last temperature reading, "
      "present only when it succeeded.\n"
      "# TYPE gputrace_adapter_temperature_celsius gauge\n"
      "gputrace_adapter_temperature_celsius{adapter=\"0\",udid=\"U0\"} 41.5\n"
      "# HELP gputrace_adapter_temperature_status The display library's status of the last "
      "temperature reading: 0 read; any other code (asleep, no sensor, gone) is the library's "
      "own, explained under TEMPERATURE STATUSES in gputrace(1) and in README.txt.\n"
      "# TYPE gputrace_adapter_temperature_status gauge\n"
      "gputrace_adapter_temperature_status{adapter=\"0\",udid=\"U0\"} 0\n"
      "gputrace_adapter_temperature_status{adapter=\"1\",udid=\"U1\"} -10\n");
}

TEST(MetricsText, ALibraryThatIsNotUpHasNoAdapterSeries) {
  MetricsView view;
  view.up = false;
  EXPECT_EQ(FormatMetrics(view),
            "# HELP gputrace_up Whether the display library was loaded, initialised and its "
            "adapters listed (1) or not (0).\n"
            "# TYPE gputrace_up gauge\n"
            "gputrace_up 0\n");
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

}  // namespace
