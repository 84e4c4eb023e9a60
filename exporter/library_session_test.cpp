#include "exporter/library_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "exporter/label_text.h"
#include "fakes.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

AdapterInfoRecord Record(const char* udid, const char* name) {
  AdapterInfoRecord record{};
  std::strncpy(record.udid, udid, sizeof record.udid);
  std::strncpy(record.adapterName, name, sizeof record.adapterName);
  std::strncpy(record.displayName, "\\\\.\\DISPLAY1", sizeof record.displayName);
  std::strncpy(record.driverPathExt, "drv", sizeof record.driverPathExt);
  record.vendorId = 7777;
  record.busNumber = 3;
  return record;
}

std::size_t Count(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

class LibrarySessionTest : public ::testing::Test {
 protected:
  LibrarySessionTest() {
    library.adapterCount = {0, 2};
    // A control byte and a byte of the Western code page in the name.
    library.records = {Record("U0", "Card\x1b[2J \xB0"), Record("U1", "Card B")};
    library.temperatures[0] = {{0, {0, 41500}}, {0, {0, 42000}}};
    library.temperatures[1] = {{-10, {0, 0}}};
    library.activeFlags[1] = {0, 7};
  }

  FakeDisplayLibrary library;
  FakePlatform platform;
  StringSink errors;
};

TEST_F(LibrarySessionTest, ListsTheAdaptersOnceWithTextsFitForLabels) {
  LibrarySession session(platform, errors);
  ASSERT_TRUE(session.Up());
  EXPECT_EQ(session.Module(), "atiadlxx.dll");
  ASSERT_EQ(session.Adapters().size(), 2u);
  const AdapterLabels& first = session.Adapters()[0];
  EXPECT_EQ(first.adapter, "0");
  EXPECT_EQ(first.udid, "U0");
  // The control byte as "?", the rest as the system's text rules make it
  // UTF-8.
  EXPECT_EQ(first.name, LibraryTextToUtf8("Card?[2J \xB0"));
  EXPECT_EQ(first.display, "\\\\.\\DISPLAY1");
  EXPECT_EQ(first.vendorId, "7777");
  EXPECT_EQ(first.bus, "3");
  EXPECT_EQ(first.driver, "drv");
  EXPECT_EQ(errors.Text(), "");
  EXPECT_EQ(Count(library.calls, "NumberOfAdapters()"), 1u);
}

TEST_F(LibrarySessionTest, ScrapesWithinTwoSecondsShareOneRoundOfReadings) {
  LibrarySession session(platform, errors);
  steady_clock::time_point now{};
  MetricsCache cache(session, [&] { return now; });
  const auto first = cache.Metrics();
  EXPECT_NE(first->find("gputrace_adapter_temperature_celsius{udid=\"U0\"} 41.5\n"),
            std::string::npos);
  // Adapter 1's reading failed: its status, no temperature; its active flag
  // is 7, which is not 1.
  EXPECT_NE(first->find("gputrace_adapter_temperature_status{udid=\"U1\"} -10\n"),
            std::string::npos);
  EXPECT_EQ(first->find("gputrace_adapter_temperature_celsius{udid=\"U1\""), std::string::npos);
  EXPECT_NE(first->find("gputrace_adapter_active{udid=\"U1\"} 0\n"), std::string::npos);
  now += milliseconds(1999);
  EXPECT_EQ(cache.Metrics(), first);
  EXPECT_EQ(Count(library.calls, "Temperature(0,0)"), 1u);
  now += milliseconds(1);
  const auto second = cache.Metrics();
  EXPECT_EQ(Count(library.calls, "Temperature(0,0)"), 2u);
  EXPECT_EQ(Count(library.calls, "AdapterActive(0)"), 2u);
  EXPECT_NE(second->find("{udid=\"U0\"} 42\n"), std::string::npos);
}

TEST_F(LibrarySessionTest, OneGpuListedOncePerOutputIsReadOnceFromItsFirstListing) {
  library.adapterCount = {0, 3};
  library.records = {Record("U0", "Output 1"), Record("U1", "Other"), Record("U0", "Output 2")};
  LibrarySession session(platform, errors);
  steady_clock::time_point now{};
  MetricsCache cache(session, [&] { return now; });
  for (int round = 0; round < 2; ++round, now += milliseconds(2000)) {
    cache.Metrics();
  }
  EXPECT_EQ(Count(library.calls, "Temperature(0,0)"), 2u);
  EXPECT_EQ(Count(library.calls, "AdapterActive(1)"), 2u);
  EXPECT_EQ(Count(library.calls, "Temperature(2,0)"), 0u);
  EXPECT_EQ(Count(library.calls, "AdapterActive(2)"), 0u);
  EXPECT_NE(cache.Metrics()->find("\ngputrace_adapters 3\n"), std::string::npos);
}

TEST_F(LibrarySessionTest, WithoutALibraryItIsNotUpAndSaysWhy) {
  platform.loadableModules.clear();
  {
    LibrarySession session(platform, errors);
    EXPECT_FALSE(session.Up());
    EXPECT_EQ(session.Module(), "");
    MetricsCache cache(session);
    EXPECT_EQ(cache.Metrics()->find("gputrace_up 0\n") != std::string::npos, true);
    EXPECT_EQ(cache.Metrics()->find("gputrace_adapter"), std::string::npos);
  }
  EXPECT_EQ(errors.Text(),
            "gputrace: cannot load the display library: atiadlxx.dll: not found; atiadlxy.dll: "
            "not found (see HELP)\n");
}

TEST_F(LibrarySessionTest, AFailedCountIsNotUpAndTheLibraryIsStillEnded) {
  library.adapterCount = {-5, 0};
  {
    LibrarySession session(platform, errors);
    EXPECT_FALSE(session.Up());
    EXPECT_EQ(session.Module(), "atiadlxx.dll");
    EXPECT_TRUE(session.Read().empty());
  }
  EXPECT_NE(errors.Text().find("ADL_Adapter_NumberOfAdapters_Get: adapter count failed"),
            std::string::npos);
  EXPECT_EQ(library.calls.back(), "Destroy()");
}

}  // namespace
