#include "app/run_trace.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fakes.h"

namespace {

constexpr char kHeader[] = "Begin trace\n-----------\n";
constexpr char kNoAdaptersConsole[] =
    "Found 0 adapters, retrieve infos.\n\n"
    "\nCyclic read of temperature will start\n";
constexpr char kNoAdaptersLog[] =
    "\nFound 0 adapters\n"
    "\nAdapters temperatures\n"
    "---------------------\n";

struct RunCase {
  const char* name;
  std::set<std::string> loadableModules;
  std::set<std::string> missingEntryPoints;
  std::int32_t createStatus;
  FakeDisplayLibrary::Answer adapterCount;
  RunOutcome outcome;
  std::string console;
  std::string log;  // after the header
  std::vector<std::string> calls;
  std::string errors;  // standard error
};

// Test names and failure messages show the case by its name.
void PrintTo(const RunCase& testCase, std::ostream* out) { *out << testCase.name; }

class RunTraceTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunTraceTest, WritesMessagesAndCallsTheLibraryInOrder) {
  const RunCase& run = GetParam();
  FakePlatform platform;
  platform.loadableModules = run.loadableModules;
  platform.missingEntryPoints = run.missingEntryPoints;
  FakeDisplayLibrary library;
  library.createStatus = run.createStatus;
  library.adapterCount = run.adapterCount;
  library.statusMeanings = {{{"ADL_Main_Control_Create", -1}, "no adapters here"},
                            {{"ADL_Adapter_NumberOfAdapters_Get", -5}, "count refused"}};
  StringSink console;
  StringSink log;
  StringSink errors;
  TraceOutput output(console, log, errors);

  EXPECT_EQ(RunTrace(platform, output), run.outcome);

  EXPECT_EQ(console.Text(), run.console);
  EXPECT_EQ(log.Text(), kHeader + run.log);
  EXPECT_EQ(library.calls, run.calls);
  EXPECT_EQ(errors.Text(), run.errors);
}

const std::vector<std::string> kCompleteRun{"Create(1)", "NumberOfAdapters()", "Destroy()"};
constexpr char kNotOurs[] = "GPUTRACE_Status_Meaning";

// Every early stop says why in one line on standard error; a run that goes
// on says nothing there.
INSTANTIATE_TEST_SUITE_P(
    PhasesAndEarlyStops, RunTraceTest,
    ::testing::Values(
        RunCase{"FirstModuleName",
                {"atiadlxx.dll", "atiadlxy.dll"},
                {},
                0,
                {},
                RunOutcome::Completed,
                kNoAdaptersConsole,
                kNoAdaptersLog,
                kCompleteRun,
                ""},
        RunCase{"SecondModuleName",
                {"atiadlxy.dll"},
                {},
                0,
                {},
                RunOutcome::Completed,
                kNoAdaptersConsole,
                std::string("Warning, failed to load 64 bit dll, try 32 bit\n") + kNoAdaptersLog,
                kCompleteRun,
                ""},
        RunCase{"NoModule",
                {},
                {},
                0,
                {},
                RunOutcome::StoppedEarly,
                "Failed to load DLL\n",
                "Warning, failed to load 64 bit dll, try 32 bit\n"
                "Error, failed to load 32 bit dll\n",
                {},
                "gputrace: cannot load the display library: atiadlxx.dll: not found; "
                "atiadlxy.dll: not found (see HELP)\n"},
        RunCase{"EntryPointMissing",
                {"atiadlxx.dll"},
                {"ADL_Main_Control_Destroy"},
                0,
                {},
                RunOutcome::StoppedEarly,
                "Could not load all needed API Functions !\n",
                "Could not load all needed API Functions !\n",
                {},
                "gputrace: /fake/atiadlxx.dll: missing entry point ADL_Main_Control_Destroy "
                "(see HELP)\n"},
        RunCase{
            "EntryPointsMissingInTheSecondModule",
            {"atiadlxy.dll"},
            {"ADL_Adapter_ID_Get", "ADL_Overdrive5_Temperature_Get", kNotOurs},
            0,
            {},
            RunOutcome::StoppedEarly,
            "Could not load all needed API Functions !\n",
            "Warning, failed to load 64 bit dll, try 32 bit\n"
            "Could not load all needed API Functions !\n",
            {},
            "gputrace: /fake/atiadlxy.dll: missing entry points ADL_Overdrive5_Temperature_Get, "
            "ADL_Adapter_ID_Get (see HELP)\n"},
        RunCase{"InitialisationFails",
                {"atiadlxx.dll"},
                {},
                -1,
                {},
                RunOutcome::StoppedEarly,
                "Init failed !\n",
                "Initialisation of the dll failed !\n",
                {"Create(1)", "StatusMeaning(ADL_Main_Control_Create,-1)"},
                "gputrace: /fake/atiadlxx.dll: ADL_Main_Control_Create: initialisation failed "
                "(status -1: no adapters here)\n"},
        RunCase{"InitialisationFailsWithAStatusTheModuleDoesNotExplain",
                {"atiadlxx.dll"},
                {},
                -7,
                {},
                RunOutcome::StoppedEarly,
                "Init failed !\n",
                "Initialisation of the dll failed !\n",
                {"Create(1)", "StatusMeaning(ADL_Main_Control_Create,-7)"},
                "gputrace: /fake/atiadlxx.dll: ADL_Main_Control_Create: initialisation failed "
                "(status -7; see HELP)\n"},
        RunCase{"InitialisationFailsInAModuleNotOurs",
                {"atiadlxx.dll"},
                {kNotOurs},
                -1,
                {},
                RunOutcome::StoppedEarly,
                "Init failed !\n",
                "Initialisation of the dll failed !\n",
                {"Create(1)"},
                "gputrace: /fake/atiadlxx.dll: ADL_Main_Control_Create: initialisation failed "
                "(status -1; see HELP)\n"},
        RunCase{"AdapterCountFails",
                {"atiadlxx.dll"},
                {},
                0,
                {-5, 3},
                RunOutcome::StoppedEarly,
                "Cannot get the number of adapters!\n",
                "Could not get the number of adapters!\n",
                {"Create(1)", "NumberOfAdapters()",
                 "StatusMeaning(ADL_Adapter_NumberOfAdapters_Get,-5)", "Destroy()"},
                "gputrace: /fake/atiadlxx.dll: ADL_Adapter_NumberOfAdapters_Get: adapter count "
                "failed (status -5: count refused)\n"},
        RunCase{"AdapterCountFailsInAModuleNotOurs",
                {"atiadlxx.dll"},
                {kNotOurs},
                0,
                {-5, 3},
                RunOutcome::StoppedEarly,
                "Cannot get the number of adapters!\n",
                "Could not get the number of adapters!\n",
                kCompleteRun,
                "gputrace: /fake/atiadlxx.dll: ADL_Adapter_NumberOfAdapters_Get: adapter count "
                "failed (status -5; see HELP)\n"},
        // Not a library call's failure, and the console says why already.
        RunCase{"AdapterTableTooLarge",
                {"atiadlxx.dll"},
                {},
                0,
                {0, 2000000000},
                RunOutcome::StoppedEarly,
                "Found 2000000000 adapters, retrieve infos.\n\n"
                "Cannot allocate the adapter information table for 2000000000 adapters!\n",
                "\nFound 2000000000 adapters\n"
                "Cannot allocate the adapter information table for 2000000000 adapters!\n",
                kCompleteRun,
                ""}),
    [](const ::testing::TestParamInfo<RunCase>& info) { return info.param.name; });

}  // namespace

namespace {

// A sink that notes its writes and flushes, by its name, among the library's
// calls and the platform's waits, so a test can see what was held back at
// each of them.
class FlushNotingSink : public TextSink {
 public:
  FlushNotingSink(const std::string& name, std::vector<std::vector<std::string>*> notes)
      : write_(name + " write"), flush_(name + " flush"), notes_(std::move(notes)) {}
  void Write(std::string_view) override { Note(write_); }
  void Flush() override { Note(flush_); }

 private:
  void Note(const std::string& what) {
    for (std::vector<std::string>* note : notes_) {
      note->push_back(what);
    }
  }
  std::string write_;
  std::string flush_;
  std::vector<std::vector<std::string>*> notes_;
};

// Every entry that `needsFlush` picks finds the named sink with nothing held
// back: the sink's last note before it was a flush, not a write.
void ExpectFlushedBefore(const std::vector<std::string>& sequence, const std::string& sink,
                         bool (*needsFlush)(const std::string&)) {
  std::string last;
  for (const std::string& entry : sequence) {
    if (needsFlush(entry)) {
      EXPECT_NE(last, sink + " write") << sink << " not flushed before " << entry;
    }
    if (entry.rfind(sink + " ", 0) == 0) {
      last = entry;
    }
  }
}

bool IsLibraryCall(const std::string& entry) { return entry.find('(') != std::string::npos; }

bool IsWait(const std::string& entry) { return entry == "pause" || entry.rfind("sleep", 0) == 0; }

// The log reaches its file before every library call, so it holds the whole
// trace up to a call that crashes or hangs; the console and the log are
// both handed on before every wait.
TEST(RunTrace, FlushesTheLogBeforeEveryLibraryCallAndAllOutputBeforeEveryWait) {
  FakePlatform platform;
  platform.checksBeforeKey = 2;
  FakeDisplayLibrary library;
  library.adapterCount = {0, 2};
  library.records.resize(2);
  FlushNotingSink console("console", {&platform.events});
  FlushNotingSink log("log", {&library.calls, &platform.events});
  TraceOutput output(console, log);

  EXPECT_EQ(RunTrace(platform, output), RunOutcome::Completed);

  ExpectFlushedBefore(library.calls, "log", IsLibraryCall);
  ExpectFlushedBefore(platform.events, "log", IsWait);
  ExpectFlushedBefore(platform.events, "console", IsWait);
  EXPECT_EQ(std::count(library.calls.begin(), library.calls.end(), "Temperature(1,0)"), 3);
}

}  // namespace
