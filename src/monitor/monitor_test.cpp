#include "monitor/monitor.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace {

using Reading = FakeDisplayLibrary::Reading;

Reading Ok(std::int32_t milliDegrees, std::int32_t size = 0) { return {0, {size, milliDegrees}}; }
Reading Failed(std::int32_t status, std::int32_t temperature = 0, std::int32_t size = 0) {
  return {status, {size, temperature}};
}

struct Monitor {
  FakePlatform platform;
  FakeDisplayLibrary library;
  AdlEntryPoints adl = FakeDisplayLibrary::EntryPoints();
  StringSink console;
  StringSink log;
  TraceOutput output{console, log};

  // The first reading and the live display, as RunTrace runs them.
  void Run(std::int32_t adapterCount) {
    std::optional<TemperatureTable> table = TakeFirstReading(adl, adapterCount, output);
    ASSERT_TRUE(table.has_value());
    MonitorTemperatures(adl, platform, *table, output);
  }
};

TEST(TakeFirstReading, SeedsTheStatisticsAndReportsEachReadingOnBoth) {
  Monitor monitor;
  monitor.library.temperatures = {
      {0, {Ok(52000)}},
      {1, {Ok(-1500, 8)}},
      {2, {Failed(-8)}},
      {3, {Failed(-1, 61000, 8)}},
  };

  const std::optional<TemperatureTable> table = TakeFirstReading(monitor.adl, 4, monitor.output);

  const std::string expected =
      "\nGet current adapter temperatures\n"
      " -- Adapter 0 = 52.0 (size 0)\n"
      " -- Adapter 1 = -1.0 (size 8)\n"
      " -- Adapter 2 = 0 (Not available t:0 s:0, error -8)\n"
      " -- Adapter 3 = 0 (Not available t:61000 s:8, error -1)\n";
  EXPECT_EQ(monitor.console.Text(), expected);
  EXPECT_EQ(monitor.log.Text(), expected);
  EXPECT_EQ(monitor.library.calls,
            (std::vector<std::string>{"Temperature(0,0)", "Temperature(1,0)", "Temperature(2,0)",
                                      "Temperature(3,0)"}));
  ASSERT_TRUE(table.has_value());
  ASSERT_EQ(table->adapterCount, 4);
  EXPECT_EQ(table->entries[0].min, 52.0f);
  EXPECT_EQ(table->entries[0].max, 52.0f);
  EXPECT_EQ(table->entries[0].last, 52.0f);
  EXPECT_EQ(table->entries[1].last, -1.0f);
  EXPECT_EQ(table->entries[3].min, 0.0f);
  EXPECT_EQ(table->entries[3].last, 0.0f);
}

TEST(TakeFirstReading, NoAdaptersOrANegativeCountReadsNothing) {
  for (const std::int32_t adapterCount : {0, -4}) {
    Monitor monitor;
    const std::optional<TemperatureTable> table =
        TakeFirstReading(monitor.adl, adapterCount, monitor.output);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->adapterCount, 0);
    EXPECT_EQ(monitor.console.Text(), "");
    EXPECT_EQ(monitor.log.Text(), "");
    EXPECT_TRUE(monitor.library.calls.empty());
  }
}

constexpr char kPrompt[] = "\n(?) Press any key to break\n";
constexpr char kSummaryHeader[] = "\nAdapters temperatures\n---------------------\n";

// Three passes: a warmer reading, a failed one (the line repeats the stored
// values), an equal one; adapter 1 never reads and shows zeros throughout.
TEST(MonitorTemperatures, RefreshesUntilAKeyThenWritesTheSummaryToTheLogOnly) {
  Monitor monitor;
  monitor.platform.checksBeforeKey = 3;
  monitor.library.temperatures = {
      {0, {Ok(50000), Ok(51500), Failed(-1, 99000, 8), Ok(51000)}},
      {1, {Failed(-5)}},
  };
  monitor.Run(2);

  const std::string zeros = "Adapter 1 : 0.00 \260C - min: 0.00 \260C - max 0.00 \260C\n";
  const std::string at51 = "Adapter 0 : 51.00 \260C - min: 50.00 \260C - max 51.00 \260C\n";
  const std::string firstReading =
      "\nGet current adapter temperatures\n"
      " -- Adapter 0 = 50.0 (size 0)\n"
      " -- Adapter 1 = 0 (Not available t:0 s:0, error -5)\n";
  EXPECT_EQ(monitor.console.Text(), firstReading + "\nCyclic read of temperature will start\n" +
                                        at51 + zeros + kPrompt + at51 + zeros + kPrompt + at51 +
                                        zeros + kPrompt);
  EXPECT_EQ(monitor.log.Text(),
            firstReading + kSummaryHeader +
                "Adapter 0 : Last read 51.00 \260C - min: 50.00 \260C - max 51.00 \260C\n"
                "Adapter 1 : Last read 0.00 \260C - min: 0.00 \260C - max 0.00 \260C\n");
  EXPECT_EQ(monitor.platform.events,
            (std::vector<std::string>{"catch interrupts", "pause", "cls", "key?", "cls",
                                      "sleep 2000", "key?", "cls", "sleep 2000", "key?", "cls",
                                      "sleep 2000", "key?", "cls"}));
}

// A key already waiting when the display would start skips it: the summary
// holds the first reading. An interrupt at "pause" or during a pass's sleep
// ends the display as a key would, and the summary is still written.
TEST(MonitorTemperatures, AWaitingKeyOrAnInterruptEndsTheDisplay) {
  const struct {
    const char* name;
    int checksBeforeKey;
    const char* interruptAt;
    int interruptAtOccurrence;
    int passes;
  } cases[] = {
      {"key already waiting", 0, "", 0, 0},
      {"interrupt at pause", 100, "pause", 1, 0},
      {"interrupt in the second sleep", 100, "sleep 2000", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Monitor monitor;
    monitor.platform.checksBeforeKey = c.checksBeforeKey;
    monitor.platform.interruptAt = c.interruptAt;
    monitor.platform.interruptAtOccurrence = c.interruptAtOccurrence;
    monitor.library.temperatures = {{0, {Ok(45999), Ok(47000)}}};
    monitor.Run(1);

    const std::string pass =
        "Adapter 0 : 47.00 \260C - min: 45.00 \260C - max 47.00 \260C\n" + std::string(kPrompt);
    std::string passes;
    for (int i = 0; i < c.passes; ++i) {
      passes += pass;
    }
    EXPECT_EQ(monitor.console.Text(),
              "\nGet current adapter temperatures\n -- Adapter 0 = 45.0 (size 0)\n"
              "\nCyclic read of temperature will start\n" +
                  passes);
    const std::string shown = c.passes == 0 ? "45.00" : "47.00";
    EXPECT_EQ(monitor.log.Text(), std::string("\nGet current adapter temperatures\n"
                                              " -- Adapter 0 = 45.0 (size 0)\n") +
                                      kSummaryHeader + "Adapter 0 : Last read " + shown +
                                      " \260C - min: 45.00 \260C - max " + shown + " \260C\n");
    EXPECT_EQ(monitor.platform.events.back(), "cls");
  }
}

TEST(MonitorTemperatures, WithNoAdaptersEachPassShowsOnlyThePrompt) {
  Monitor monitor;
  monitor.platform.checksBeforeKey = 2;
  monitor.Run(0);

  EXPECT_EQ(monitor.console.Text(),
            std::string("\nCyclic read of temperature will start\n") + kPrompt + kPrompt);
  EXPECT_EQ(monitor.log.Text(), kSummaryHeader);
  EXPECT_TRUE(monitor.library.calls.empty());
}

}  // namespace
