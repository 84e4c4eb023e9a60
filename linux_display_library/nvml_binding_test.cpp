// The NVML binding against the stand-in library (nvml_stand_in.cpp), loaded
// by its path, and its journal of calls.

#include "nvml_binding.h"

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

  std::string TakeJournal() { return journal_.Fresh(); }

  NvmlJournal journal_;
};

const std::string kOneRead = OneNvmlRead("0000:09:00.0");

TEST_F(NvmlBinding, LoadsAtTheFirstReadAndMakesTheFourCallsOnEveryRead) {
  {
    NvmlLibrary nvml(NVML_STAND_IN);
    EXPECT_EQ(TakeJournal(), "") << "nothing happens before the first read";
    std::int32_t milliDegrees = -7;
    ASSERT_EQ(nvml.Temperature("0000:09:00.0", milliDegrees), NvmlOutcome::kRead);
    EXPECT_EQ(milliDegrees, 61000);
    EXPECT_EQ(TakeJournal(), "loaded\n" + kOneRead);
    setenv("GPUTRACE_NVML_TEMPERATURE", "45", 1);
    ASSERT_EQ(nvml.Temperature("0000:09:00.0", milliDegrees), NvmlOutcome::kRead);
    EXPECT_EQ(milliDegrees, 45000);
    std::string second = kOneRead;
    second.replace(second.find(": 61"), 4, ": 45");
    EXPECT_EQ(TakeJournal(), second);
  }
  EXPECT_EQ(TakeJournal(), "unloaded\n");
}

TEST_F(NvmlBinding, AFailedCallFailsTheReadAndShutsDownWhatWasInitialised) {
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    setenv("GPUTRACE_NVML_FAIL", c.failing, 1);
    std::int32_t milliDegrees = -7;
    EXPECT_EQ(nvml.Temperature("0000:09:00.0", milliDegrees), NvmlOutcome::kFailed);
    EXPECT_EQ(milliDegrees, -7);
    std::string journal = TakeJournal();
    if (journal.rfind("loaded\n", 0) == 0) {
      journal.erase(0, 7);
    }
    EXPECT_EQ(journal, c.journal);
  }
  // A failed shutdown does not spoil a reading already made.
  setenv("GPUTRACE_NVML_FAIL", "nvmlShutdown", 1);
  std::int32_t milliDegrees = -7;
  EXPECT_EQ(nvml.Temperature("0000:09:00.0", milliDegrees), NvmlOutcome::kRead);
  EXPECT_EQ(milliDegrees, 61000);
}

TEST_F(NvmlBinding, DegreesBeyondThirtyTwoBitsOfThousandthsFail) {
  NvmlLibrary nvml(NVML_STAND_IN);
  std::int32_t milliDegrees = -7;
  setenv("GPUTRACE_NVML_TEMPERATURE", "2147484", 1);
  EXPECT_EQ(nvml.Temperature("0000:09:00.0", milliDegrees), NvmlOutcome::kFailed);
  EXPECT_EQ(milliDegrees, -7);
  setenv("GPUTRACE_NVML_TEMPERATURE", "2147483", 1);
  EXPECT_EQ(nvml.Temperature("0000:09:00.0", milliDegrees), NvmlOutcome::kRead);
  EXPECT_EQ(milliDegrees, 2147483000);

  EXPECT_EQ(MilliDegreesOf(0), 0);
  EXPECT_EQ(MilliDegreesOf(2147483), 2147483000);
  EXPECT_EQ(MilliDegreesOf(2147484), std::nullopt);
  EXPECT_EQ(MilliDegreesOf(UINT_MAX), std::nullopt);
}

TEST_F(NvmlBinding, AMissingOrIncompleteLibraryIsNotUsedAndNotTriedAgain) {
  for (const char* file : {"libgputrace-no-such-library.so.1", NVML_STAND_IN_INCOMPLETE}) {
    SCOPED_TRACE(file);
    NvmlLibrary nvml(file);
    std::int32_t milliDegrees = -7;
    EXPECT_EQ(nvml.Temperature("0000:09:00.0", milliDegrees), NvmlOutcome::kUnavailable);
    EXPECT_EQ(nvml.Temperature("0000:09:00.0", milliDegrees), NvmlOutcome::kUnavailable);
    EXPECT_EQ(milliDegrees, -7);
  }
  // The incomplete library was loaded once, to look for its functions, and
  // none of them was called.
  EXPECT_EQ(TakeJournal(), "loaded\nunloaded\n");
}

}  // namespace
}  // namespace kernel
