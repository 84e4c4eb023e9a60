// The seven exported entry points of the simulated display library, and the
// status meanings that gputrace's own modules export. Each entry point runs
// the matching function of simulated_calls.h and journals the call.
// Building with SIM_WITHOUT_<name> leaves that entry point out, for testing
// how the program copes with a library that lacks it.

#include <cstdint>
#include <string>
#include <type_traits>

#include "display_library/display_library.h"
#include "journal.h"
#include "simulated_calls.h"

namespace {

// The journal line is only built when a journal is kept: gputrace's cost
// figures are measured against this library and would count the work.
// `describe` gives the call with its arguments.
template <typename Describe>
std::int32_t Journalled(std::int32_t status, Describe describe,
                        const std::string& detail = std::string()) {
  if (simulated::JournalKept()) {
    simulated::AppendJournalLine(describe() + " -> " + std::to_string(status) + detail);
  }
  return status;
}

std::string Call(const char* name, std::int32_t first) {
  return name + ("(" + std::to_string(first) + ")");
}

}  // namespace

#ifndef SIM_WITHOUT_ADL_Main_Control_Create
extern "C" SIMULATED_EXPORT std::int32_t GPUTRACE_CDECL
ADL_Main_Control_Create(AdlAllocateCallback allocate, std::int32_t connectedAdaptersOnly) {
  const std::int32_t status = simulated::Create(allocate, simulated::ConfiguredScenario());
  return Journalled(status, [&] { return Call("ADL_Main_Control_Create", connectedAdaptersOnly); });
}
static_assert(std::is_same_v<decltype(&ADL_Main_Control_Create), AdlMainControlCreateFn>);
#endif

#ifndef SIM_WITHOUT_ADL_Main_Control_Destroy
extern "C" SIMULATED_EXPORT std::int32_t GPUTRACE_CDECL ADL_Main_Control_Destroy() {
  return Journalled(simulated::Destroy(), [] { return std::string("ADL_Main_Control_Destroy()"); });
}
static_assert(std::is_same_v<decltype(&ADL_Main_Control_Destroy), AdlMainControlDestroyFn>);
#endif

#ifndef SIM_WITHOUT_ADL_Adapter_NumberOfAdapters_Get
extern "C" SIMULATED_EXPORT std::int32_t GPUTRACE_CDECL
ADL_Adapter_NumberOfAdapters_Get(std::int32_t* count) {
  const std::int32_t status = simulated::NumberOfAdapters(count);
  const std::string detail =
      status == simulated::kStatusOk ? " count=" + std::to_string(*count) : std::string();
  return Journalled(
      status, [] { return std::string("ADL_Adapter_NumberOfAdapters_Get()"); }, detail);
}
static_assert(
    std::is_same_v<decltype(&ADL_Adapter_NumberOfAdapters_Get), AdlAdapterNumberOfAdaptersGetFn>);
#endif

#ifndef SIM_WITHOUT_ADL_Adapter_AdapterInfo_Get
extern "C" SIMULATED_EXPORT std::int32_t GPUTRACE_CDECL
ADL_Adapter_AdapterInfo_Get(AdapterInfoRecord* table, std::int32_t tableBytes) {
  return Journalled(simulated::AdapterInfo(table, tableBytes),
                    [&] { return Call("ADL_Adapter_AdapterInfo_Get", tableBytes); });
}
static_assert(std::is_same_v<decltype(&ADL_Adapter_AdapterInfo_Get), AdlAdapterAdapterInfoGetFn>);
#endif

#ifndef SIM_WITHOUT_ADL_Adapter_ID_Get
extern "C" SIMULATED_EXPORT std::int32_t GPUTRACE_CDECL
ADL_Adapter_ID_Get(std::int32_t position, std::int32_t* adapterId) {
  return Journalled(simulated::AdapterId(position, adapterId),
                    [&] { return Call("ADL_Adapter_ID_Get", position); });
}
static_assert(std::is_same_v<decltype(&ADL_Adapter_ID_Get), AdlAdapterIdGetFn>);
#endif

#ifndef SIM_WITHOUT_ADL_Adapter_Active_Get
extern "C" SIMULATED_EXPORT std::int32_t GPUTRACE_CDECL
ADL_Adapter_Active_Get(std::int32_t position, std::int32_t* active) {
  return Journalled(simulated::AdapterActive(position, active),
                    [&] { return Call("ADL_Adapter_Active_Get", position); });
}
static_assert(std::is_same_v<decltype(&ADL_Adapter_Active_Get), AdlAdapterActiveGetFn>);
#endif

#ifndef SIM_WITHOUT_ADL_Overdrive5_Temperature_Get
extern "C" SIMULATED_EXPORT std::int32_t GPUTRACE_CDECL ADL_Overdrive5_Temperature_Get(
    std::int32_t position, std::int32_t sensor, TemperatureRecord* reading) {
  return Journalled(simulated::Temperature(position, reading), [&] {
    return "ADL_Overdrive5_Temperature_Get(" + std::to_string(position) + "," +
           std::to_string(sensor) + ")";
  });
}
static_assert(
    std::is_same_v<decltype(&ADL_Overdrive5_Temperature_Get), AdlOverdrive5TemperatureGetFn>);
#endif

// The eighth export, which marks this library as one of gputrace's own. It
// is noexcept, and a noexcept function converts to the interface's pointer
// type, which is all the binding needs of it.
extern "C" SIMULATED_EXPORT const char* GPUTRACE_CDECL
GPUTRACE_Status_Meaning(const char* entryPoint, std::int32_t status) noexcept {
  return simulated::StatusMeaning(entryPoint, status);
}
static_assert(std::is_convertible_v<decltype(&GPUTRACE_Status_Meaning), GputraceStatusMeaningFn>);
static_assert(noexcept(GPUTRACE_Status_Meaning(nullptr, 0)));
