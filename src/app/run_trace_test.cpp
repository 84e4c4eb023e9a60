#include "app/run_trace.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace {

constexpr char kHeader[] = "Begin trace\n-----------\n";

struct RunCase {
  const char* name;
  std::set<std::string> loadableModules;
  std::set<std::string> missingEntryPoints;
  std::int32_t createStatus;
  RunOutcome outcome;
  std::string console;
  std::string log;  // after the header
  std::vector<std::string> calls;
};

class RunTraceTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunTraceTest, WritesMessagesAndCallsTheLibraryInOrder) {
  const RunCase& run = GetParam();
  FakePlatform platform;
  platform.loadableModules = run.loadableModules;
  platform.missingEntryPoints = run.missingEntryPoints;
  FakeDisplayLibrary library;
  library.createStatus = run.createStatus;
  StringSink console;
  StringSink log;
  TraceOutput output(console, log);

  EXPECT_EQ(RunTrace(platform, output), run.outcome);

  EXPECT_EQ(console.Text(), run.console);
  EXPECT_EQ(log.Text(), kHeader + run.log);
  EXPECT_EQ(library.calls, run.calls);
}

const std::vector<std::string> kCreateAndDestroy{"Create(1)", "Destroy()"};

INSTANTIATE_TEST_SUITE_P(
    BindingAndTeardown, RunTraceTest,
    ::testing::Values(
        RunCase{"FirstModuleName", {"atiadlxx.dll", "atiadlxy.dll"}, {}, 0,
                RunOutcome::Completed, "", "", kCreateAndDestroy},
        RunCase{"SecondModuleName", {"atiadlxy.dll"}, {}, 0, RunOutcome::Completed, "",
                "Warning, failed to load 64 bit dll, try 32 bit\n", kCreateAndDestroy},
        RunCase{"NoModule",
                {},
                {},
                0,
                RunOutcome::StoppedEarly,
                "Failed to load DLL\n",
                "Warning, failed to load 64 bit dll, try 32 bit\n"
                "Error, failed to load 32 bit dll\n",
                {}},
        RunCase{"EntryPointMissing",
                {"atiadlxx.dll"},
                {"ADL_Main_Control_Destroy"},
                0,
                RunOutcome::StoppedEarly,
                "Could not load all needed API Functions !\n",
                "Could not load all needed API Functions !\n",
                {}},
        RunCase{"InitialisationFails",
                {"atiadlxx.dll"},
                {},
                -1,
                RunOutcome::StoppedEarly,
                "Init failed !\n",
                "Initialisation of the dll failed !\n",
                {"Create(1)"}}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

}  // namespace
