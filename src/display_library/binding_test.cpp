/*
 * Tests BindDisplayLibrary against a fake platform and a fake library. The tests check which
 * module names are tried, which exports are looked up and in what order, which calls reach the
 * library, and the text that lands in the console, log and standard-error sinks. A last test
 * checks that AdlAllocate hands out heap blocks.
 */
#include "display_library/binding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "fakes.h"

namespace {

// The expected lookup order, the same as LookUpEntryPoints.
const std::vector<std::string> kLookupOrder{
    "ADL_Overdrive5_Temperature_Get",   "ADL_Main_Control_Create",     "ADL_Main_Control_Destroy",
    "ADL_Adapter_NumberOfAdapters_Get", "ADL_Adapter_AdapterInfo_Get", "ADL_Adapter_ID_Get",
    "ADL_Adapter_Active_Get",
};

// Fresh per test. By default the fake platform loads the first name with path
// "/fake/atiadlxx.dll", as the first test shows.
struct Binding {
  FakePlatform platform;
  FakeDisplayLibrary library;
  StringSink console;
  StringSink log;
  StringSink errors;
  TraceOutput output{console, log, errors};
};

// On success the status-meaning export is looked up last, after the seven.
std::vector<std::string> WithStatusMeaning(std::vector<std::string> lookups) {
  lookups.emplace_back("GPUTRACE_Status_Meaning");
  return lookups;
}

// A clean bind loads one name, makes eight lookups and one Create with 1, and writes nothing to
// any sink.
TEST(BindDisplayLibrary, LooksUpAllSevenNamesInOrderAndInitialisesOnce) {
  Binding binding;

  const std::optional<BoundDisplayLibrary> library =
      BindDisplayLibrary(binding.platform, binding.output);

  ASSERT_TRUE(library.has_value());
  EXPECT_EQ(binding.platform.loadAttempts, std::vector<std::string>{"atiadlxx.dll"});
  EXPECT_EQ(binding.platform.lookups, WithStatusMeaning(kLookupOrder));
  EXPECT_EQ(binding.library.calls, std::vector<std::string>{"Create(1)"});
  // The callback handed over must be AdlAllocate itself.
  EXPECT_EQ(binding.library.allocateGiven, &AdlAllocate);
  EXPECT_EQ(library->module.path, "/fake/atiadlxx.dll");
  EXPECT_NE(library->module.statusMeaning, nullptr);
  EXPECT_EQ(binding.console.Text(), "");
  EXPECT_EQ(binding.log.Text(), "");
  EXPECT_EQ(binding.errors.Text(), "");
}

// The eighth export is looked up after the seven and is never required.
TEST(BindDisplayLibrary, BindsAModuleWithoutTheStatusMeaning) {
  Binding binding;
  // Its absence must not stop the bind or write anything to standard error.
  binding.platform.missingEntryPoints = {"GPUTRACE_Status_Meaning"};

  const std::optional<BoundDisplayLibrary> library =
      BindDisplayLibrary(binding.platform, binding.output);

  ASSERT_TRUE(library.has_value());
  EXPECT_EQ(binding.platform.lookups, WithStatusMeaning(kLookupOrder));
  EXPECT_EQ(library->module.statusMeaning, nullptr);
  EXPECT_EQ(binding.errors.Text(), "");
}

// The module's text reaches a terminal: control bytes are shown as "?", and
// a text without an end is cut.
TEST(BindDisplayLibrary, ShowsTheModulesMeaningAsPlainText) {
  Binding binding;
  // A nonzero Create status makes SayCallFailed ask the module's meaning of status 3.
  binding.library.createStatus = 3;
  // The 5000 bytes have no NUL within the first 1024, so LibraryText stops at 1024 and exactly
  // 1024 'x' are shown.
  const std::string endless(5000, 'x');
  for (const auto& [meaning, shown] : std::vector<std::pair<const char*, std::string>>{
           {"no \x1b[2Jscreen\r\nhere", "no ?[2Jscreen??here"},
           {endless.c_str(), endless.substr(0, 1024)}}) {
    binding.library.statusMeanings = {{{"ADL_Main_Control_Create", 3}, meaning}};
    // Only standard error is reset and checked on each pass; the console and log keep growing.
    binding.errors = StringSink();

    EXPECT_FALSE(BindDisplayLibrary(binding.platform, binding.output).has_value());

    EXPECT_EQ(binding.errors.Text(),
              "gputrace: /fake/atiadlxx.dll: ADL_Main_Control_Create: initialisation failed "
              "(status 3: " +
                  shown + ")\n");
  }
}

TEST(BindDisplayLibrary, TriesTheSecondNameOnlyWhenTheFirstFails) {
  Binding binding;
  // With no loadable module both names fail, and no lookup is made.
  binding.platform.loadableModules = {};

  EXPECT_FALSE(BindDisplayLibrary(binding.platform, binding.output).has_value());

  EXPECT_EQ(binding.platform.loadAttempts,
            (std::vector<std::string>{"atiadlxx.dll", "atiadlxy.dll"}));
  EXPECT_TRUE(binding.platform.lookups.empty());
}

// Whichever entry point is missing, all seven are still looked up, the same
// message is written, and the library is never initialised.
TEST(BindDisplayLibrary, RefusesAModuleLackingAnyOneEntryPoint) {
  for (const std::string& missing : kLookupOrder) {
    SCOPED_TRACE(missing);
    Binding binding;
    // Exactly one name is missing on each pass, with a fresh fixture each time.
    binding.platform.missingEntryPoints = {missing};

    EXPECT_FALSE(BindDisplayLibrary(binding.platform, binding.output).has_value());

    EXPECT_EQ(binding.platform.lookups, kLookupOrder);
    EXPECT_TRUE(binding.library.calls.empty());
    // Written with ToBoth, so the console and the log carry the same line.
    EXPECT_EQ(binding.console.Text(), "Could not load all needed API Functions !\n");
    EXPECT_EQ(binding.log.Text(), "Could not load all needed API Functions !\n");
    EXPECT_EQ(binding.errors.Text(),
              "gputrace: /fake/atiadlxx.dll: missing entry point " + missing + " (see HELP)\n");
  }
}

TEST(AdlAllocate, HandsOutWritableHeapBlocksAndNullWhenTheHeapCannot) {
  // 1572 bytes, the size of AdapterInfoRecord; the memset checks that all of it is writable.
  void* block = AdlAllocate(1572);
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xAB, 1572);
  std::free(block);

  // -1 casts to the largest size_t, which malloc cannot supply.
  EXPECT_EQ(AdlAllocate(-1), nullptr);
}

}  // namespace
