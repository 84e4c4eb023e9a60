#include "scenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace simulated {
namespace {

ScenarioParseResult Parse(const std::string& text) {
  std::istringstream stream(text);
  return ParseScenario(stream, "scenario.txt");
}

std::string Text(const char (&field)[kAdlTextFieldSize]) {
  return std::string(field, std::find(field, field + kAdlTextFieldSize, '\0'));
}

TEST(Scenario, DefaultsDescribeTwoActiveAdapters) {
  const Scenario scenario = DefaultScenario();
  EXPECT_EQ(scenario.createStatus, 0);
  EXPECT_EQ(scenario.count, 2);
  ASSERT_EQ(scenario.adapters.size(), 2u);
  const SimulatedAdapter& first = scenario.adapters.at(0);
  const SimulatedAdapter& second = scenario.adapters.at(1);
  for (const SimulatedAdapter* adapter : {&first, &second}) {
    EXPECT_EQ(adapter->record.size, 1572);
    EXPECT_EQ(adapter->record.vendorId, 7777);
    EXPECT_EQ(adapter->active, 1);
    EXPECT_TRUE(adapter->temperatures.empty());
  }
  EXPECT_EQ(second.record.adapterIndex, 1);
  EXPECT_NE(first.id, second.id);
  EXPECT_NE(first.record.busNumber, second.record.busNumber);
  EXPECT_EQ(Text(first.record.adapterName), "Simulated Graphics SX-480");
  EXPECT_EQ(Text(second.record.displayName), "\\\\.\\DISPLAY2");
}

TEST(Scenario, ReportsTheFirstMalformedLineWithFileAndLine) {
  struct Case {
    std::string line;
    std::string what;
  };
  const std::string tooLong(256, 'x');
  const Case cases[] = {
      {"adapter.0.colour = red", "unknown key 'adapter.0.colour'"},
      {"counter = 2", "unknown key 'counter'"},
      {"adapter.0 = 1", "unknown key 'adapter.0'"},
      {"adapter.0.bus.unterminated = ab", "unknown key 'adapter.0.bus.unterminated'"},
      {"count 2", "missing '=' in 'count 2'"},
      {"count = two", "bad number 'two' for 'count'"},
      {"count =", "bad number '' for 'count'"},
      {"count = 2147483648", "bad number '2147483648' for 'count'"},
      {"create.status = -2147483649", "bad number '-2147483649' for 'create.status'"},
      {"adapter.0.id = 1 2", "bad number '1 2' for 'adapter.0.id'"},
      {"adapter.1.temperature.size = 0x8", "bad number '0x8' for 'adapter.1.temperature.size'"},
      {"adapter.-1.id = 1", "bad adapter index '-1' in 'adapter.-1.id'"},
      {"adapter.x.id = 1", "bad adapter index 'x' in 'adapter.x.id'"},
      {"adapter.1000001.id = 1", "bad adapter index '1000001' in 'adapter.1000001.id'"},
      {"adapter.0.name = " + tooLong, "text longer than 255 bytes for 'adapter.0.name'"},
      {"adapter.0.pnp.unterminated =", "empty text for 'adapter.0.pnp.unterminated'"},
      {"adapter.0.temperatures =", "no temperature entries for 'adapter.0.temperatures'"},
      {"adapter.0.temperatures = 45000 warm",
       "bad temperature entry 'warm' for 'adapter.0.temperatures'"},
      {"adapter.0.temperatures = fail:",
       "bad temperature entry 'fail:' for 'adapter.0.temperatures'"},
      {"adapter.0.temperatures = fail:-1:t=5",
       "bad temperature entry 'fail:-1:t=5' for 'adapter.0.temperatures'"},
      {"adapter.0.temperatures = fail:-1:s=8:t=5",
       "bad temperature entry 'fail:-1:s=8:t=5' for 'adapter.0.temperatures'"},
      {"adapter.0.temperatures = crash:1",
       "bad temperature entry 'crash:1' for 'adapter.0.temperatures'"},
      {"crash = ADL_Adapter_ID", "unknown entry point 'ADL_Adapter_ID' for 'crash'"},
      {"crash =", "unknown entry point '' for 'crash'"},
      {"adapter.0.crash = ADL_Main_Control_Create",
       "unknown per-adapter entry point 'ADL_Main_Control_Create' for 'adapter.0.crash'"},
  };
  for (const Case& malformed : cases) {
    SCOPED_TRACE(malformed.line);
    const ScenarioParseResult result =
        Parse("# staged\n\ncount = 3\n" + malformed.line + "\ncount = 4\n");
    EXPECT_EQ(result.error, "scenario.txt:4: " + malformed.what);
    EXPECT_EQ(result.scenario.count, 3);
  }
}

TEST(Scenario, AppliesEveryKindOfSettingOverTheDefaults) {
  const ScenarioParseResult result = Parse(
      "# overrides\n"
      "\n"
      "create.status = 0\n"
      "  count   =   3  \n"
      "count.status = -5\n"
      "info.status = -6\n"
      "adapter.0.name = Custom Board = Rev B\n"
      "adapter.1.id.status = -7\n"
      "adapter.1.active = 0\n"
      "adapter.2.bus = 12\n"
      "adapter.2.udid = UDID-2\n"
      "adapter.2.id = -42\n"
      "adapter.2.active.status = -9\n"
      "adapter.2.temperature.size = 8\n"
      "adapter.1000000.vendor = +17\r\n");
  ASSERT_EQ(result.error, "");
  const Scenario& scenario = result.scenario;
  EXPECT_EQ(scenario.count, 3);
  EXPECT_EQ(scenario.countStatus, -5);
  EXPECT_EQ(scenario.infoStatus, -6);
  ASSERT_EQ(scenario.adapters.size(), 4u);

  const SimulatedAdapter& first = scenario.adapters.at(0);
  EXPECT_EQ(Text(first.record.adapterName), "Custom Board = Rev B");
  EXPECT_EQ(Text(first.record.udid), Text(DefaultScenario().adapters.at(0).record.udid));

  const SimulatedAdapter& second = scenario.adapters.at(1);
  EXPECT_EQ(second.idStatus, -7);
  EXPECT_EQ(second.id, DefaultScenario().adapters.at(1).id);
  EXPECT_EQ(second.active, 0);

  AdapterInfoRecord expectedThird{};
  expectedThird.busNumber = 12;
  std::copy_n("UDID-2", 6, expectedThird.udid);
  const SimulatedAdapter& third = scenario.adapters.at(2);
  EXPECT_EQ(0, std::memcmp(&third.record, &expectedThird, sizeof expectedThird));
  EXPECT_EQ(third.id, -42);
  EXPECT_EQ(third.idStatus, 0);
  EXPECT_EQ(third.active, 0);
  EXPECT_EQ(third.activeStatus, -9);
  EXPECT_EQ(third.temperatureSize, 8);
  EXPECT_TRUE(third.temperatures.empty());

  EXPECT_EQ(scenario.adapters.at(1000000).record.vendorId, 17);
}

TEST(Scenario, CrashKeysNameTheCallThatCrashes) {
  EXPECT_EQ(DefaultScenario().crash, "");
  EXPECT_EQ(DefaultScenario().adapters.at(0).crash, "");
  const ScenarioParseResult result = Parse(
      "crash = ADL_Adapter_AdapterInfo_Get\n"
      "adapter.1.crash = ADL_Adapter_Active_Get\n"
      "adapter.2.temperatures = 45000 crash fail:-5 abort hang\n");
  ASSERT_EQ(result.error, "");
  const Scenario& scenario = result.scenario;
  EXPECT_EQ(scenario.crash, "ADL_Adapter_AdapterInfo_Get");
  EXPECT_EQ(scenario.adapters.at(0).crash, "");
  EXPECT_EQ(scenario.adapters.at(1).crash, "ADL_Adapter_Active_Get");
  const std::vector<TemperatureStep>& steps = scenario.adapters.at(2).temperatures;
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_FALSE(steps[0].crashes);
  EXPECT_TRUE(steps[1].crashes);
  EXPECT_FALSE(steps[2].crashes);
  EXPECT_FALSE(steps[1].aborts);
  EXPECT_TRUE(steps[3].aborts);
  EXPECT_FALSE(steps[3].crashes);
  EXPECT_TRUE(steps[4].hangs);
  EXPECT_FALSE(steps[4].crashes || steps[4].aborts || steps[3].hangs);
}

TEST(Scenario, UnterminatedFillsTheWholeTextAreaWithoutNul) {
  const ScenarioParseResult result =
      Parse("adapter.3.display.unterminated = AB\nadapter.3.udid = kept\n");
  ASSERT_EQ(result.error, "");
  const AdapterInfoRecord& record = result.scenario.adapters.at(3).record;
  for (std::size_t i = 0; i < kAdlTextFieldSize; ++i) {
    EXPECT_EQ(record.displayName[i], i % 2 == 0 ? 'A' : 'B') << "byte " << i;
  }
  EXPECT_EQ(Text(record.adapterName), "");
  EXPECT_EQ(record.present, 0);
  EXPECT_EQ(Text(record.udid), "kept");
}

TEST(Scenario, TemperatureSequenceReplaysEntriesThenRepeatsTheLast) {
  const ScenarioParseResult result = Parse(
      "adapter.2.temperatures =  45000   fail:-5 fail:-7:t=99000:s=8\t51250\n"
      "adapter.2.temperature.size = 12\n"
      "adapter.3.temperatures = 40125\n");
  ASSERT_EQ(result.error, "");
  struct Expected {
    std::int32_t status;
    std::int32_t size;
    std::int32_t temperature;
  };
  const Expected sized[] = {
      {0, 12, 45000}, {-5, 12, 45000}, {-7, 8, 99000}, {0, 12, 51250}, {0, 12, 51250}};
  const SimulatedAdapter& adapter = result.scenario.adapters.at(2);
  TemperatureRecord reading{-1, -1};
  for (std::size_t call = 0; call < std::size(sized); ++call) {
    SCOPED_TRACE(call);
    const TemperatureStep& step = ScriptedStep(adapter.temperatures, call);
    EXPECT_EQ(ApplyTemperatureStep(step, adapter.temperatureSize, reading), sized[call].status);
    EXPECT_EQ(reading.size, sized[call].size);
    EXPECT_EQ(reading.temperature, sized[call].temperature);
  }

  const SimulatedAdapter& unsized = result.scenario.adapters.at(3);
  TemperatureRecord untouchedSize{-1, -1};
  EXPECT_EQ(ApplyTemperatureStep(ScriptedStep(unsized.temperatures, 0), unsized.temperatureSize,
                                 untouchedSize),
            0);
  EXPECT_EQ(untouchedSize.size, -1);
  EXPECT_EQ(untouchedSize.temperature, 40125);
}

}  // namespace
}  // namespace simulated
