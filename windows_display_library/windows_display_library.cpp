// The exported entry points of the display library that answers from
// Windows itself, or hands over to the vendor's library in the system
// folder. Each one runs the matching function of windows_calls.h. No C++
// exception leaves the module: the program calls it as C.

#include <cstdint>

#include "display_library/display_library.h"
#include "display_library/library_exports.h"
#include "system_functions.h"
#include "windows_calls.h"

#define WINDOWS_EXPORT extern "C" __declspec(dllexport)

namespace {

// Only memory can run out inside the calls; a failed call writes nothing
// that the program reads.
template <typename Call>
std::int32_t Guarded(Call call) noexcept {
  return StatusWithoutExceptions(windows::kStatusFailure, call);
}

// The module's own handle, so that the system folder's copy of this very
// file is never taken for the vendor's library.
HMODULE ThisModule() {
  static const char anchor = 0;
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&anchor), &module);
  return module;
}

}  // namespace

WINDOWS_EXPORT std::int32_t GPUTRACE_CDECL
ADL_Main_Control_Create(AdlAllocateCallback allocate, std::int32_t connectedAdaptersOnly) noexcept {
  return Guarded([&] {
    return windows::Create(windows::WindowsFunctions(), ThisModule(), allocate,
                           connectedAdaptersOnly);
  });
}
static_assert(kIsNoexceptEntryPoint<decltype(&ADL_Main_Control_Create), AdlMainControlCreateFn>);

WINDOWS_EXPORT std::int32_t GPUTRACE_CDECL ADL_Main_Control_Destroy() noexcept {
  return Guarded([] { return windows::Destroy(); });
}
static_assert(kIsNoexceptEntryPoint<decltype(&ADL_Main_Control_Destroy), AdlMainControlDestroyFn>);

WINDOWS_EXPORT std::int32_t GPUTRACE_CDECL
ADL_Adapter_NumberOfAdapters_Get(std::int32_t* count) noexcept {
  return Guarded([&] { return windows::NumberOfAdapters(count); });
}
static_assert(kIsNoexceptEntryPoint<decltype(&ADL_Adapter_NumberOfAdapters_Get),
                                    AdlAdapterNumberOfAdaptersGetFn>);

WINDOWS_EXPORT std::int32_t GPUTRACE_CDECL
ADL_Adapter_AdapterInfo_Get(AdapterInfoRecord* table, std::int32_t tableBytes) noexcept {
  return Guarded([&] { return windows::AdapterInfo(table, tableBytes); });
}
static_assert(
    kIsNoexceptEntryPoint<decltype(&ADL_Adapter_AdapterInfo_Get), AdlAdapterAdapterInfoGetFn>);

WINDOWS_EXPORT std::int32_t GPUTRACE_CDECL ADL_Adapter_ID_Get(std::int32_t position,
                                                              std::int32_t* adapterId) noexcept {
  return Guarded([&] { return windows::AdapterId(position, adapterId); });
}
static_assert(kIsNoexceptEntryPoint<decltype(&ADL_Adapter_ID_Get), AdlAdapterIdGetFn>);

WINDOWS_EXPORT std::int32_t GPUTRACE_CDECL ADL_Adapter_Active_Get(std::int32_t position,
                                                                  std::int32_t* active) noexcept {
  return Guarded([&] { return windows::AdapterActive(position, active); });
}
static_assert(kIsNoexceptEntryPoint<decltype(&ADL_Adapter_Active_Get), AdlAdapterActiveGetFn>);

WINDOWS_EXPORT std::int32_t GPUTRACE_CDECL ADL_Overdrive5_Temperature_Get(
    std::int32_t position, std::int32_t sensor, TemperatureRecord* reading) noexcept {
  return Guarded([&] { return windows::Temperature(position, sensor, reading); });
}
static_assert(kIsNoexceptEntryPoint<decltype(&ADL_Overdrive5_Temperature_Get),
                                    AdlOverdrive5TemperatureGetFn>);

WINDOWS_EXPORT const char* GPUTRACE_CDECL GPUTRACE_Status_Meaning(const char* entryPoint,
                                                                  std::int32_t status) noexcept {
  return windows::StatusMeaning(entryPoint, status);
}
static_assert(kIsNoexceptEntryPoint<decltype(&GPUTRACE_Status_Meaning), GputraceStatusMeaningFn>);
