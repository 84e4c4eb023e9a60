// The seven exported entry points of the display library that answers from
// the kernel's files under /sys, and the status meanings that gputrace's own
// modules export. Each entry point runs the matching function of
// kernel_calls.h.

#include <cstdint>
#include <type_traits>

#include "display_library/display_library.h"
#include "kernel_calls.h"
#include "status_meaning.h"

#define KERNEL_EXPORT extern "C" __attribute__((visibility("default")))

// The library keeps its own memory: the program's memory callback is not
// used, and which adapters are connected is not a filter it applies.
KERNEL_EXPORT std::int32_t ADL_Main_Control_Create(AdlAllocateCallback, std::int32_t) {
  return kernel::Create();
}
static_assert(std::is_same_v<decltype(&ADL_Main_Control_Create), AdlMainControlCreateFn>);

KERNEL_EXPORT std::int32_t ADL_Main_Control_Destroy() { return kernel::Destroy(); }
static_assert(std::is_same_v<decltype(&ADL_Main_Control_Destroy), AdlMainControlDestroyFn>);

KERNEL_EXPORT std::int32_t ADL_Adapter_NumberOfAdapters_Get(std::int32_t* count) {
  return kernel::NumberOfAdapters(count);
}
static_assert(
    std::is_same_v<decltype(&ADL_Adapter_NumberOfAdapters_Get), AdlAdapterNumberOfAdaptersGetFn>);

KERNEL_EXPORT std::int32_t ADL_Adapter_AdapterInfo_Get(AdapterInfoRecord* table,
                                                       std::int32_t tableBytes) {
  return kernel::AdapterInfo(table, tableBytes);
}
static_assert(std::is_same_v<decltype(&ADL_Adapter_AdapterInfo_Get), AdlAdapterAdapterInfoGetFn>);

KERNEL_EXPORT std::int32_t ADL_Adapter_ID_Get(std::int32_t position, std::int32_t* adapterId) {
  return kernel::AdapterId(position, adapterId);
}
static_assert(std::is_same_v<decltype(&ADL_Adapter_ID_Get), AdlAdapterIdGetFn>);

KERNEL_EXPORT std::int32_t ADL_Adapter_Active_Get(std::int32_t position, std::int32_t* active) {
  return kernel::AdapterActive(position, active);
}
static_assert(std::is_same_v<decltype(&ADL_Adapter_Active_Get), AdlAdapterActiveGetFn>);

// Any sensor number reads the card's first temperature input.
KERNEL_EXPORT std::int32_t ADL_Overdrive5_Temperature_Get(std::int32_t position, std::int32_t,
                                                          TemperatureRecord* reading) {
  return kernel::Temperature(position, reading);
}
static_assert(
    std::is_same_v<decltype(&ADL_Overdrive5_Temperature_Get), AdlOverdrive5TemperatureGetFn>);

// Marks this module as one of gputrace's own. It is noexcept, and a noexcept
// function converts to the interface's pointer type, which is all the
// binding needs of it.
KERNEL_EXPORT const char* GPUTRACE_Status_Meaning(const char* entryPoint,
                                                  std::int32_t status) noexcept {
  return kernel::StatusMeaning(entryPoint, status);
}
static_assert(std::is_convertible_v<decltype(&GPUTRACE_Status_Meaning), GputraceStatusMeaningFn>);
static_assert(noexcept(GPUTRACE_Status_Meaning(nullptr, 0)));
