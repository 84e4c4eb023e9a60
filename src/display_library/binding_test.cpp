#include "display_library/binding.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fakes.h"

namespace {

const std::vector<std::string> kLookupOrder{
    "ADL_Overdrive5_Temperature_Get",   "ADL_Main_Control_Create",     "ADL_Main_Control_Destroy",
    "ADL_Adapter_NumberOfAdapters_Get", "ADL_Adapter_AdapterInfo_Get", "ADL_Adapter_ID_Get",
    "ADL_Adapter_Active_Get",
};

struct Binding {
  FakePlatform platform;
  FakeDisplayLibrary library;
  StringSink console;
  StringSink log;
  TraceOutput output{console, log};
};

TEST(BindDisplayLibrary, LooksUpAllSevenNamesInOrderAndInitialisesOnce) {
  Binding binding;

  const std::optional<AdlEntryPoints> adl = BindDisplayLibrary(binding.platform, binding.output);

  ASSERT_TRUE(adl.has_value());
  EXPECT_EQ(binding.platform.loadAttempts, std::vector<std::string>{"atiadlxx.dll"});
  EXPECT_EQ(binding.platform.lookups, kLookupOrder);
  EXPECT_EQ(binding.library.calls, std::vector<std::string>{"Create(1)"});
  EXPECT_EQ(binding.library.allocateGiven, &AdlAllocate);
  EXPECT_EQ(binding.console.Text(), "");
  EXPECT_EQ(binding.log.Text(), "");
}

TEST(BindDisplayLibrary, TriesTheSecondNameOnlyWhenTheFirstFails) {
  Binding binding;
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
    binding.platform.missingEntryPoints = {missing};

    EXPECT_FALSE(BindDisplayLibrary(binding.platform, binding.output).has_value());

    EXPECT_EQ(binding.platform.lookups, kLookupOrder);
    EXPECT_TRUE(binding.library.calls.empty());
    EXPECT_EQ(binding.console.Text(), "Could not load all needed API Functions !\n");
    EXPECT_EQ(binding.log.Text(), "Could not load all needed API Functions !\n");
  }
}

TEST(AdlAllocate, HandsOutWritableHeapBlocksAndNullWhenTheHeapCannot) {
  void* block = AdlAllocate(1572);
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xAB, 1572);
  std::free(block);

  EXPECT_EQ(AdlAllocate(-1), nullptr);
}

}  // namespace
