// The seven exported entry points of the simulated display library, and the
// status meanings that gputrace's own modules export. Each entry point runs
// the matching function of simulated_calls.h and journals the call; what
// either throws (the heap exhausted) is a failed call, or a line missing from
// the journal.
// Building with SIM_WITHOUT_<name> leaves that entry point out, for testing
// how the program copes with a library that lacks it.

#include <cstdint>
#include <string>

#include "display_library/display_library.h"
#include "display_library/library_exports.h"
#include "journal.h"
#include "simulated_calls.h"

namespace {

// The journal line is only built when a journal is kept: gputrace's cost
// figures are measured against this library and would count the work.
// `describe` gives the call with its arguments and what it answered.
template <typename Answer, typename Describe>
std::int32_t Journalled(Answer answer, Describe describe) noexcept {
  const std::int32_t status = StatusWithoutExceptions(simulated::kStatusFailure, answer);
  if (simulated::JournalKept()) {
    try {
      simulated::AppendJournalLine(describe(status));
    } catch (...) {
      // The answer stands without its line.
    }
  }
  return status;
}

std::string Answered(const std::string& call, std::int32_t status) {
  return call + " -> " + std::to_string(status);
}

std::string Call(const char* name, std::int32_t first) {
  return name + ("(" + std::to_string(first) + ")");
}

}  // namespace

#ifndef SIM_WITHOUT_ADL_Main_Control_Create
extern "C" SIMULATED_EXPORT std::int32_t GPUTRACE_CDECL
ADL_Main_Control_Create(AdlAllocateCallback allocate, std::int32_t connectedAdaptersOnly) noexcept {
  return Journalled([&] { return simulated::Create(allocate, simulated::ConfiguredScenario()); },
                    [&](std::int32_t status) {
                      return Answered(Call("ADL_Main_Control_Create", connectedAdaptersOnly),
                                      status);
                    });
}
static_assert(kIsNoexceptEntryPoint<decltype(&ADL_Main_Control_Create), AdlMainControlCreateFn>);
#endif

#ifndef SIM_WITHOUT_ADL_Main_Control_Destroy
extern "C" SIMULATED_EXPORT std::int32_t GPUTRACE_CDECL ADL_Main_Control_Destroy() noexcept {
  return Journalled(
      [] { return simulated::Destroy(); },
      [](std::int32_t status) { return Answered("ADL_Main_Control_Destroy()", status); });
}
static_assert(kIsNoexceptEntryPoint<decltype(&ADL_Main_Control_Destroy), AdlMainControlDestroyFn>);
#endif

#ifndef SIM_WITHOUT_ADL_Adapter_NumberOfAdapters_Get
extern "C" SIMULATED_EXPORT std::int32_t GPUTRACE_CDECL
ADL_Adapter_NumberOfAdapters_Get(std::int32_t* count) noexcept {
  return Journalled([&] { return simulated::NumberOfAdapters(count); },
                    [&](std::int32_t status) {
                      return Answered("ADL_Adapter_NumberOfAdapters_Get()", status) +
                             (status == simulated::kStatusOk ? " count=" + std::to_string(*count)
                                                             : std::string());
                    });
}
static_assert(kIsNoexceptEntryPoint<decltype(&ADL_Adapter_NumberOfAdapters_Get),
                                    AdlAdapterNumberOfAdaptersGetFn>);
#endif

#ifndef SIM_WITHOUT_ADL_Adapter_AdapterInfo_Get
extern "C" SIMULATED_EXPORT std::int32_t GPUTRACE_CDECL
ADL_Adapter_AdapterInfo_Get(AdapterInfoRecord* table, std::int32_t tableBytes) noexcept {
  return Journalled([&] { return simulated::AdapterInfo(table, tableBytes); },
                    [&](std::int32_t status) {
                      return Answered(Call("ADL_Adapter_AdapterInfo_Get", tableBytes), status);
                    });
}
static_assert(
    kIsNoexceptEntryPoint<decltype(&ADL_Adapter_AdapterInfo_Get), AdlAdapterAdapterInfoGetFn>);
#endif

#ifndef SIM_WITHOUT_ADL_Adapter_ID_Get
extern "C" SIMULATED_EXPORT std::int32_t GPUTRACE_CDECL
ADL_Adapter_ID_Get(std::int32_t position, std::int32_t* adapterId) noexcept {
  return Journalled(
      [&] { return simulated::AdapterId(position, adapterId); },
      [&](std::int32_t status) { return Answered(Call("ADL_Adapter_ID_Get", position), status); });
}
static_assert(kIsNoexceptEntryPoint<decltype(&ADL_Adapter_ID_Get), AdlAdapterIdGetFn>);
#endif

#ifndef SIM_WITHOUT_ADL_Adapter_Active_Get
extern "C" SIMULATED_EXPORT std::int32_t GPUTRACE_CDECL
ADL_Adapter_Active_Get(std::int32_t position, std::int32_t* active) noexcept {
  return Journalled([&] { return simulated::AdapterActive(position, active); },
                    [&](std::int32_t status) {
                      return Answered(Call("ADL_Adapter_Active_Get", position), status);
                    });
}
static_assert(kIsNoexceptEntryPoint<decltype(&ADL_Adapter_Active_Get), AdlAdapterActiveGetFn>);
#endif

#ifndef SIM_WITHOUT_ADL_Overdrive5_Temperature_Get
extern "C" SIMULATED_EXPORT std::int32_t GPUTRACE_CDECL ADL_Overdrive5_Temperature_Get(
    std::int32_t position, std::int32_t sensor, TemperatureRecord* reading) noexcept {
  return Journalled([&] { return simulated::Temperature(position, reading); },
                    [&](std::int32_t status) {
                      return Answered("ADL_Overdrive5_Temperature_Get(" + std::to_string(position) +
                                          "," + std::to_string(sensor) + ")",
                                      status);
                    });
}
static_assert(kIsNoexceptEntryPoint<decltype(&ADL_Overdrive5_Temperature_Get),
                                    AdlOverdrive5TemperatureGetFn>);
#endif

// The eighth export, which marks this library as one of gputrace's own.
extern "C" SIMULATED_EXPORT const char* GPUTRACE_CDECL
GPUTRACE_Status_Meaning(const char* entryPoint, std::int32_t status) noexcept {
  return simulated::StatusMeaning(entryPoint, status);
}
static_assert(kIsNoexceptEntryPoint<decltype(&GPUTRACE_Status_Meaning), GputraceStatusMeaningFn>);
