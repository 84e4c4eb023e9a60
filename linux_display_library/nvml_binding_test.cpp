// The NVML binding against the stand-in library (nvml_stand_in.cpp), loaded
// by its path, and its journal of calls.

#include "nvml_binding.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "nvml_journal.h"

namespace kernel {
namespace {

class NvmlBinding : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(journal_.Ready()); }

  NvmlJournal journal_;
};

constexpr char kBusId[] = "0000:09:00.0";
constexpr bool kKeep = true;
constexpr bool kPerRead = false;

bool IsLoaded(const std::string& file) {
  void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (module != nullptr) {
    dlclose(module);
  }
  return module != nullptr;
}

TEST_F(NvmlBinding, TheLibraryIsLoadedOnceAtTheFirstReadAndNeverUnloaded) {
  const std::string standIn = journal_.FreshCopy(NVML_STAND_IN);
  ASSERT_FALSE(standIn.empty());
  std::int32_t milliDegrees = -7;
  {
    NvmlLibrary nvml(standIn.c_str());
    NvmlHold gpu;
    EXPECT_EQ(journal_.Fresh(), "") << "nothing happens before the first read";
    EXPECT_FALSE(IsLoaded(standIn));
    ASSERT_EQ(gpu.Temperature(nvml, kBusId, kPerRead, milliDegrees), NvmlOutcome::kRead);
    EXPECT_EQ(milliDegrees, 61000);
    EXPECT_EQ(journal_.Fresh(), "loaded\n" + OneNvmlRead(kBusId));
  }
  EXPECT_EQ(journal_.Fresh(), "") << "unloaded with the object";
  EXPECT_TRUE(IsLoaded(standIn));
  // Another object for the same file finds it loaded.
  NvmlLibrary again(standIn.c_str());
  NvmlHold gpu;
  ASSERT_EQ(gpu.Temperature(again, kBusId, kPerRead, milliDegrees), NvmlOutcome::kRead);
  EXPECT_EQ(journal_.Fresh(), OneNvmlRead(kBusId));
}

TEST_F(NvmlBinding, EveryReadMakesTheFourCallsUnlessTheGpuIsHeldFromItsFirstReadToItsRelease) {
  NvmlLibrary nvml(NVML_STAND_IN);
  std::int32_t milliDegrees = -7;
  NvmlHold perRead;
  for (int read = 0; read < 3; ++read) {
    ASSERT_EQ(perRead.Temperature(nvml, kBusId, kPerRead, milliDegrees), NvmlOutcome::kRead);
    EXPECT_FALSE(perRead.Holds());
  }
  EXPECT_EQ(journal_.FreshCalls(), OneNvmlRead(kBusId) + OneNvmlRead(kBusId) + OneNvmlRead(kBusId));

  {
    NvmlHold held;
    for (int read = 0; read < 2; ++read) {
      ASSERT_EQ(held.Temperature(nvml, kBusId, kKeep, milliDegrees), NvmlOutcome::kRead);
      EXPECT_TRUE(held.Holds());
    }
    setenv("GPUTRACE_NVML_TEMPERATURE", "45", 1);
    ASSERT_EQ(held.Temperature(nvml, kBusId, kKeep, milliDegrees), NvmlOutcome::kRead);
    EXPECT_EQ(milliDegrees, 45000);
    EXPECT_EQ(journal_.Fresh(),
              NvmlOpeningRead(kBusId) + kNvmlHeldRead + "nvmlDeviceGetTemperature(0) = 0: 45\n");
    // A read without keeping lets go after it.
    ASSERT_EQ(held.Temperature(nvml, kBusId, kPerRead, milliDegrees), NvmlOutcome::kRead);
    EXPECT_FALSE(held.Holds());
    EXPECT_EQ(journal_.Fresh(),
              std::string("nvmlDeviceGetTemperature(0) = 0: 45\n") + kNvmlShutdown);
    ASSERT_EQ(held.Temperature(nvml, kBusId, kKeep, milliDegrees), NvmlOutcome::kRead);
    journal_.Fresh();
  }
  EXPECT_EQ(journal_.Fresh(), kNvmlShutdown) << "the hold ends with the object";
}

TEST_F(NvmlBinding, AFailedCallReleasesEverythingAndTheNextReadStartsAfresh) {
  struct Case {
    const char* failing;
    const char* journal;
  };
  const Case cases[] = {
      {"nvmlInitWithFlags", "nvmlInitWithFlags(2) = 999\n"},
      {"nvmlDeviceGetHandleByPciBusId_v2",
       "nvmlInitWithFlags(2) = 0\n"
       "nvmlDeviceGetHandleByPciBusId_v2(0000:09:00.0) = 999\n"
       "nvmlShutdown() = 0\n"},
      {"nvmlDeviceGetTemperature",
       "nvmlInitWithFlags(2) = 0\n"
       "nvmlDeviceGetHandleByPciBusId_v2(0000:09:00.0) = 0\n"
       "nvmlDeviceGetTemperature(0) = 999\n"
       "nvmlShutdown() = 0\n"},
  };
  NvmlLibrary nvml(NVML_STAND_IN);
  for (const bool keep : {kPerRead, kKeep}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.failing) + (keep ? ", kept" : ", per read"));
      NvmlHold gpu;
      setenv("GPUTRACE_NVML_FAIL", c.failing, 1);
      std::int32_t milliDegrees = -7;
      for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(gpu.Temperature(nvml, kBusId, keep, milliDegrees), NvmlOutcome::kFailed);
        EXPECT_FALSE(gpu.Holds());
        EXPECT_EQ(journal_.FreshCalls(), c.journal) << "a failing call costs one attempt per read";
      }
      EXPECT_EQ(milliDegrees, -7);
      unsetenv("GPUTRACE_NVML_FAIL");
      EXPECT_EQ(gpu.Temperature(nvml, kBusId, keep, milliDegrees), NvmlOutcome::kRead);
      EXPECT_EQ(journal_.Fresh(), keep ? NvmlOpeningRead(kBusId) : OneNvmlRead(kBusId));
      gpu.Release();
      journal_.Fresh();
    }
  }

  // A held GPU whose reading fails later lets go, and is found afresh.
  NvmlHold held;
  std::int32_t milliDegrees = -7;
  ASSERT_EQ(held.Temperature(nvml, kBusId, kKeep, milliDegrees), NvmlOutcome::kRead);
  journal_.Fresh();
  setenv("GPUTRACE_NVML_FAIL", "nvmlDeviceGetTemperature", 1);
  EXPECT_EQ(held.Temperature(nvml, kBusId, kKeep, milliDegrees), NvmlOutcome::kFailed);
  EXPECT_FALSE(held.Holds());
  EXPECT_EQ(journal_.Fresh(), std::string("nvmlDeviceGetTemperature(0) = 999\n") + kNvmlShutdown);
  unsetenv("GPUTRACE_NVML_FAIL");
  EXPECT_EQ(held.Temperature(nvml, kBusId, kKeep, milliDegrees), NvmlOutcome::kRead);
  EXPECT_EQ(journal_.Fresh(), NvmlOpeningRead(kBusId));

  // A failed shutdown does not spoil a reading already made.
  setenv("GPUTRACE_NVML_FAIL", "nvmlShutdown", 1);
  NvmlHold perRead;
  milliDegrees = -7;
  EXPECT_EQ(perRead.Temperature(nvml, kBusId, kPerRead, milliDegrees), NvmlOutcome::kRead);
  EXPECT_EQ(milliDegrees, 61000);
  EXPECT_FALSE(perRead.Holds());
}

// The library counts its initialisations: each hold is one of them, so one
// GPU that lets go leaves the other's handle working.
TEST_F(NvmlBinding, TwoHeldGpusInitialiseTwiceAndShutDownTwice) {
  NvmlLibrary nvml(NVML_STAND_IN);
  NvmlHold first;
  NvmlHold second;
  std::int32_t milliDegrees = -7;
  ASSERT_EQ(first.Temperature(nvml, kBusId, kKeep, milliDegrees), NvmlOutcome::kRead);
  ASSERT_EQ(second.Temperature(nvml, "0000:0a:00.0", kKeep, milliDegrees), NvmlOutcome::kRead);
  EXPECT_EQ(journal_.FreshCalls(), NvmlOpeningRead(kBusId) + NvmlOpeningRead("0000:0a:00.0"));
  first.Release();
  first.Release();
  EXPECT_EQ(journal_.Fresh(), kNvmlShutdown) << "released once";
  EXPECT_EQ(second.Temperature(nvml, "0000:0a:00.0", kKeep, milliDegrees), NvmlOutcome::kRead);
  EXPECT_EQ(journal_.Fresh(), kNvmlHeldRead);
  // A hold moved to another object is released once, by its new owner.
  NvmlHold moved(std::move(second));
  EXPECT_FALSE(second.Holds());  // NOLINT(bugprone-use-after-move): a moved hold is empty
  second.Release();
  EXPECT_EQ(journal_.Fresh(), "");
  moved.Release();
  EXPECT_EQ(journal_.Fresh(), kNvmlShutdown);
}

TEST_F(NvmlBinding, DegreesBeyondThirtyTwoBitsOfThousandthsFail) {
  NvmlLibrary nvml(NVML_STAND_IN);
  NvmlHold gpu;
  std::int32_t milliDegrees = -7;
  setenv("GPUTRACE_NVML_TEMPERATURE", "2147484", 1);
  EXPECT_EQ(gpu.Temperature(nvml, kBusId, kPerRead, milliDegrees), NvmlOutcome::kFailed);
  EXPECT_EQ(milliDegrees, -7);
  setenv("GPUTRACE_NVML_TEMPERATURE", "2147483", 1);
  EXPECT_EQ(gpu.Temperature(nvml, kBusId, kPerRead, milliDegrees), NvmlOutcome::kRead);
  EXPECT_EQ(milliDegrees, 2147483000);

  EXPECT_EQ(MilliDegreesOf(0), 0);
  EXPECT_EQ(MilliDegreesOf(2147483), 2147483000);
  EXPECT_EQ(MilliDegreesOf(2147484), std::nullopt);
  EXPECT_EQ(MilliDegreesOf(UINT_MAX), std::nullopt);
}

TEST_F(NvmlBinding, AMissingOrIncompleteLibraryIsNotUsedAndNotTriedAgain) {
  const std::string incomplete = journal_.FreshCopy(NVML_STAND_IN_INCOMPLETE);
  ASSERT_FALSE(incomplete.empty());
  for (const std::string& file : {std::string("libgputrace-no-such-library.so.1"), incomplete}) {
    SCOPED_TRACE(file);
    NvmlLibrary nvml(file.c_str());
    NvmlHold gpu;
    std::int32_t milliDegrees = -7;
    EXPECT_EQ(gpu.Temperature(nvml, kBusId, kKeep, milliDegrees), NvmlOutcome::kUnavailable);
    EXPECT_EQ(gpu.Temperature(nvml, kBusId, kKeep, milliDegrees), NvmlOutcome::kUnavailable);
    EXPECT_EQ(milliDegrees, -7);
    EXPECT_FALSE(gpu.Holds());
  }
  // The incomplete library was loaded once, to look for its functions; none
  // of them was called, and it stays loaded.
  EXPECT_EQ(journal_.Fresh(), "loaded\n");
  EXPECT_TRUE(IsLoaded(incomplete));
}

}  // namespace
}  // namespace kernel
