#include "status_meaning.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>

#include "display_library/display_library.h"
#include "kernel_calls.h"

namespace kernel {
namespace {

struct Case {
  const char* entryPoint;
  std::int32_t status;
  const char* meaning;  // null: none
};

TEST(StatusMeaning, SaysWhatEachEntryPointsStatusesMean) {
  const char* const kBeforeCreate = "called before a successful initialisation";
  const char* const kNoSuchAdapter =
      "no such adapter: a position outside the adapter list, or a null pointer";
  const Case cases[] = {
      {kAdlMainControlCreate, kStatusFailure, "this machine has no /sys/class/drm"},
      {kAdlMainControlCreate, kStatusNoSuchAdapter, nullptr},
      {kAdlMainControlCreate, kStatusOk, nullptr},
      {kAdlMainControlDestroy, kStatusFailure, kBeforeCreate},
      {kAdlMainControlDestroy, kStatusNoSuchAdapter, nullptr},
      {kAdlAdapterNumberOfAdaptersGet, kStatusFailure, kBeforeCreate},
      {kAdlAdapterNumberOfAdaptersGet, kStatusNoSuchAdapter, kNoSuchAdapter},
      {kAdlAdapterNumberOfAdaptersGet, kStatusAsleep, nullptr},
      {kAdlAdapterAdapterInfoGet, kStatusNoSuchAdapter, kNoSuchAdapter},
      {kAdlAdapterIdGet, kStatusNoSuchAdapter, kNoSuchAdapter},
      {kAdlAdapterActiveGet, kStatusFailure, kBeforeCreate},
      {kAdlOverdrive5TemperatureGet, kStatusAsleep,
       "the adapter is asleep; its sensor was not read"},
      {kAdlOverdrive5TemperatureGet, kStatusNvmlFailed,
       "a call of NVIDIA's management library failed"},
      {kAdlOverdrive5TemperatureGet, kStatusOk, nullptr},
      {kAdlOverdrive5TemperatureGet, kStatusGone,
       "the adapter's sensor or power status is gone (a reset, a driver re-bind, an unplug) and "
       "was not found again under its PCI device"},
      {kAdlOverdrive5TemperatureGet, -8, nullptr},
      {"ADL_Unknown", kStatusFailure, nullptr},
      {nullptr, kStatusFailure, nullptr},
  };
  for (const Case& call : cases) {
    SCOPED_TRACE(std::string(call.entryPoint != nullptr ? call.entryPoint : "null") + " " +
                 std::to_string(call.status));
    const char* meaning = StatusMeaning(call.entryPoint, call.status);
    if (call.meaning == nullptr) {
      EXPECT_EQ(meaning, nullptr);
    } else {
      EXPECT_STREQ(meaning, call.meaning);
    }
  }
}

// Every status a temperature call returns has a meaning of its own.
TEST(StatusMeaning, EveryTemperatureFailureHasItsOwnMeaning) {
  const std::int32_t statuses[] = {kStatusFailure, kStatusNoSuchAdapter,    kStatusNoSensor,
                                   kStatusAsleep,  kStatusSensorUnreadable, kStatusNvmlFailed,
                                   kStatusGone};
  std::set<std::string> meanings;
  for (const std::int32_t status : statuses) {
    const char* meaning = StatusMeaning(kAdlOverdrive5TemperatureGet, status);
    ASSERT_NE(meaning, nullptr) << status;
    meanings.insert(meaning);
  }
  EXPECT_EQ(meanings.size(), std::size(statuses));
}

}  // namespace
}  // namespace kernel
