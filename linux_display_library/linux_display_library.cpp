// The seven exported entry points of the display library that answers from
// the kernel's files under /sys, and the status meanings that gputrace's own
// modules export. Each entry point runs the matching function of
// kernel_calls.h; what that throws (the heap exhausted) is a failed call.

#include <cstdint>

#include "display_library/display_library.h"
#include "display_library/library_exports.h"
#include "kernel_calls.h"
#include "status_meaning.h"

#define KERNEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

template <typename Call>
std::int32_t Answer(Call call) noexcept {
  return StatusWithoutExceptions(kernel::kStatusFailure, call);
}

}  // namespace

// The library keeps its own memory: the program's memory callback is not
// used, and which adapters are connected is not a filter it applies.
KERNEL_EXPORT std::int32_t ADL_Main_Control_Create(AdlAllocateCallback, std::int32_t) noexcept {
  return Answer([] { return kernel::Create(); });
}
static_assert(kIsNoexceptEntryPoint<decltype(&ADL_Main_Control_Create), AdlMainControlCreateFn>);

KERNEL_EXPORT std::int32_t ADL_Main_Control_Destroy() noexcept {
  return Answer([] { return kernel::Destroy(); });
}
static_assert(kIsNoexceptEntryPoint<decltype(&ADL_Main_Control_Destroy), AdlMainControlDestroyFn>);

KERNEL_EXPORT std::int32_t ADL_Adapter_NumberOfAdapters_Get(std::int32_t* count) noexcept {
  return Answer([&] { return kernel::NumberOfAdapters(count); });
}
static_assert(kIsNoexceptEntryPoint<decltype(&ADL_Adapter_NumberOfAdapters_Get),
                                    AdlAdapterNumberOfAdaptersGetFn>);

KERNEL_EXPORT std::int32_t ADL_Adapter_AdapterInfo_Get(AdapterInfoRecord* table,
                                                       std::int32_t tableBytes) noexcept {
  return Answer([&] { return kernel::AdapterInfo(table, tableBytes); });
}
static_assert(
    kIsNoexceptEntryPoint<decltype(&ADL_Adapter_AdapterInfo_Get), AdlAdapterAdapterInfoGetFn>);

KERNEL_EXPORT std::int32_t ADL_Adapter_ID_Get(std::int32_t position,
                                              std::int32_t* adapterId) noexcept {
  return Answer([&] { return kernel::AdapterId(position, adapterId); });
}
static_assert(kIsNoexceptEntryPoint<decltype(&ADL_Adapter_ID_Get), AdlAdapterIdGetFn>);

KERNEL_EXPORT std::int32_t ADL_Adapter_Active_Get(std::int32_t position,
                                                  std::int32_t* active) noexcept {
  return Answer([&] { return kernel::AdapterActive(position, active); });
}
static_assert(kIsNoexceptEntryPoint<decltype(&ADL_Adapter_Active_Get), AdlAdapterActiveGetFn>);

// Any sensor number reads the card's first temperature input.
KERNEL_EXPORT std::int32_t ADL_Overdrive5_Temperature_Get(std::int32_t position, std::int32_t,
                                                          TemperatureRecord* reading) noexcept {
  return Answer([&] { return kernel::Temperature(position, reading); });
}
static_assert(kIsNoexceptEntryPoint<decltype(&ADL_Overdrive5_Temperature_Get),
                                    AdlOverdrive5TemperatureGetFn>);

// Marks this module as one of gputrace's own.
KERNEL_EXPORT const char* GPUTRACE_Status_Meaning(const char* entryPoint,
                                                  std::int32_t status) noexcept {
  return kernel::StatusMeaning(entryPoint, status);
}
static_assert(kIsNoexceptEntryPoint<decltype(&GPUTRACE_Status_Meaning), GputraceStatusMeaningFn>);
