#include "simulated_calls.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "thermal_model.h"

namespace simulated {
namespace {

using Clock = std::chrono::steady_clock;

// Lives in the block the program's allocation callback returns.
struct ThermalBlock {
  ThermalState adapters[kDriftingAdapterCount];
};

// The whole state of the library: one per process, as a C-style interface
// implies.
struct LibraryState {
  bool initialised = false;
  Scenario scenario;
  ThermalBlock* thermal = nullptr;
  Clock::time_point start;
  // Temperature queries answered so far, per scripted adapter position.
  std::map<std::int32_t, std::size_t> scriptedReadings;
  // Why the last Create failed, with the status it returned.
  std::int32_t createStatus = kStatusOk;
  const char* createFailure = nullptr;
};

LibraryState& State() {
  static LibraryState state;
  return state;
}

std::int32_t CheckPointer(const void* pointer) {
  if (!State().initialised) {
    return kStatusNotInitialised;
  }
  return pointer == nullptr ? kStatusBadArgument : kStatusOk;
}

std::int32_t CheckPositionCall(std::int32_t position, const void* pointer) {
  const std::int32_t status = CheckPointer(pointer);
  if (status != kStatusOk) {
    return status;
  }
  const bool inRange = position >= 0 && position < State().scenario.count;
  return inRange ? kStatusOk : kStatusBadArgument;
}

// A crash as a faulty library would have one: a write to an address in the
// first page, which no system maps. The address is read from a volatile so
// the compiler cannot see the write is invalid and drop it; it is not null so
// that the sanitizers' null-pointer check lets it through to the real fault.
// Windows reports an access violation, POSIX a SIGSEGV.
void Crash() {
  static volatile std::uintptr_t unmappedAddress = 64;
  *reinterpret_cast<volatile std::int32_t*>(unmappedAddress) = 0;
}

// A call stuck for good, as one waiting on a device that never answers:
// only the end of the process ends it.
[[noreturn]] void Hang() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

// The process never comes back from a crash, so "the first call of the entry
// point crashes" is simply "a call of it crashes".
void CrashIfScripted(const std::string& crashingEntryPoint, const char* entryPoint) {
  if (crashingEntryPoint == entryPoint) {
    Crash();
  }
}

const SimulatedAdapter& AdapterAt(std::int32_t position) {
  static const SimulatedAdapter unconfigured{};
  const auto& adapters = State().scenario.adapters;
  const auto found = adapters.find(position);
  return found == adapters.end() ? unconfigured : found->second;
}

// The identifier and activation queries answer alike: the adapter's
// configured failure, or its value written back.
std::int32_t AnswerAdapterQuery(const char* entryPoint, std::int32_t position, std::int32_t* value,
                                std::int32_t SimulatedAdapter::*failure,
                                std::int32_t SimulatedAdapter::*answer) {
  const std::int32_t status = CheckPositionCall(position, value);
  if (status != kStatusOk) {
    return status;
  }
  const SimulatedAdapter& adapter = AdapterAt(position);
  CrashIfScripted(State().scenario.crash, entryPoint);
  CrashIfScripted(adapter.crash, entryPoint);
  if (adapter.*failure != kStatusOk) {
    return adapter.*failure;
  }
  *value = adapter.*answer;
  return kStatusOk;
}

std::int32_t CreateFailed(std::int32_t status, const char* why) {
  State().createStatus = status;
  State().createFailure = why;
  return status;
}

// A status that the scenario scripts for this entry point (for some adapter,
// where the entry point is about one).
const char* ScriptedMeaning(std::string_view entryPoint, std::int32_t status) {
  const Scenario& scenario = State().scenario;
  if (entryPoint == kAdlAdapterNumberOfAdaptersGet) {
    return status == scenario.countStatus ? "set by the scenario's count.status" : nullptr;
  }
  if (entryPoint == kAdlAdapterAdapterInfoGet) {
    return status == scenario.infoStatus ? "set by the scenario's info.status" : nullptr;
  }
  for (const auto& [position, adapter] : scenario.adapters) {
    const bool scripted =
        (entryPoint == kAdlAdapterIdGet && status == adapter.idStatus) ||
        (entryPoint == kAdlAdapterActiveGet && status == adapter.activeStatus) ||
        (entryPoint == kAdlOverdrive5TemperatureGet &&
         std::any_of(adapter.temperatures.begin(), adapter.temperatures.end(),
                     [status](const TemperatureStep& step) { return step.status == status; }));
    if (scripted) {
      return "set by the scenario for an adapter";
    }
  }
  return nullptr;
}

ThermalBlock* StartThermalBlock(void* block) {
  if (block == nullptr || reinterpret_cast<std::uintptr_t>(block) % alignof(ThermalBlock) != 0) {
    return nullptr;
  }
  ThermalBlock* thermal = new (block) ThermalBlock{};
  for (std::size_t position = 0; position < kDriftingAdapterCount; ++position) {
    thermal->adapters[position] = StartThermal(DriftingProfile(position));
  }
  return thermal;
}

std::int32_t DriftingReading(std::int32_t position) {
  LibraryState& state = State();
  const double seconds = std::chrono::duration<double>(Clock::now() - state.start).count();
  const auto index = static_cast<std::size_t>(position);
  return ReadMilliCelsius(state.thermal->adapters[index], DriftingProfile(index), seconds);
}

TemperatureStep NextTemperatureStep(std::int32_t position, const SimulatedAdapter& adapter) {
  if (!adapter.temperatures.empty()) {
    std::size_t& answered = State().scriptedReadings[position];
    return ScriptedStep(adapter.temperatures, answered++);
  }
  TemperatureStep step;
  if (static_cast<std::size_t>(position) < kDriftingAdapterCount) {
    step.temperature = DriftingReading(position);
  }
  return step;
}

}  // namespace

std::optional<Scenario> ConfiguredScenario() {
  const char* path = std::getenv("GPUTRACE_SIM_SCENARIO");
  if (path == nullptr || *path == '\0') {
    return DefaultScenario();
  }
  ScenarioParseResult result = LoadScenarioFile(path);
  if (!result.error.empty()) {
    std::fprintf(stderr, "simulated display library: %s\n", result.error.c_str());
    return std::nullopt;
  }
  return std::move(result.scenario);
}

std::int32_t Create(AdlAllocateCallback allocate, const std::optional<Scenario>& scenario) {
  LibraryState& state = State();
  state = LibraryState{};
  if (allocate == nullptr) {
    return CreateFailed(kStatusBadArgument, "no memory callback was given");
  }
  if (!scenario) {
    return CreateFailed(kStatusFailure,
                        "the scenario file named by GPUTRACE_SIM_SCENARIO cannot be read or is "
                        "malformed");
  }
  CrashIfScripted(scenario->crash, kAdlMainControlCreate);
  if (scenario->createStatus != kStatusOk) {
    return CreateFailed(scenario->createStatus, "set by the scenario's create.status");
  }
  state.thermal = StartThermalBlock(allocate(static_cast<std::int32_t>(sizeof(ThermalBlock))));
  if (state.thermal == nullptr) {
    return CreateFailed(kStatusFailure, "the memory callback gave no usable memory");
  }
  state.scenario = *scenario;
  state.start = Clock::now();
  state.initialised = true;
  return kStatusOk;
}

std::int32_t Destroy() {
  if (!State().initialised) {
    return kStatusNotInitialised;
  }
  CrashIfScripted(State().scenario.crash, kAdlMainControlDestroy);
  // The thermal block goes back to the program with everything else: it owns
  // what its callback handed out.
  State() = LibraryState{};
  return kStatusOk;
}

std::int32_t NumberOfAdapters(std::int32_t* count) {
  const std::int32_t status = CheckPointer(count);
  if (status != kStatusOk) {
    return status;
  }
  const Scenario& scenario = State().scenario;
  CrashIfScripted(scenario.crash, kAdlAdapterNumberOfAdaptersGet);
  if (scenario.countStatus != kStatusOk) {
    return scenario.countStatus;
  }
  *count = scenario.count;
  return kStatusOk;
}

std::int32_t AdapterInfo(AdapterInfoRecord* table, std::int32_t tableBytes) {
  const std::int32_t status = CheckPointer(table);
  if (status != kStatusOk) {
    return status;
  }
  if (tableBytes < 0) {
    return kStatusBadArgument;
  }
  const Scenario& scenario = State().scenario;
  CrashIfScripted(scenario.crash, kAdlAdapterAdapterInfoGet);
  if (scenario.infoStatus != kStatusOk) {
    return scenario.infoStatus;
  }
  const std::int32_t fitting = tableBytes / static_cast<std::int32_t>(sizeof(AdapterInfoRecord));
  const std::int32_t records = std::clamp(scenario.count, 0, fitting);
  std::memset(table, 0, static_cast<std::size_t>(records) * sizeof(AdapterInfoRecord));
  for (const auto& [position, adapter] : scenario.adapters) {
    if (position >= records) {
      break;
    }
    table[position] = adapter.record;
  }
  return kStatusOk;
}

std::int32_t AdapterId(std::int32_t position, std::int32_t* adapterId) {
  return AnswerAdapterQuery(kAdlAdapterIdGet, position, adapterId, &SimulatedAdapter::idStatus,
                            &SimulatedAdapter::id);
}

std::int32_t AdapterActive(std::int32_t position, std::int32_t* active) {
  return AnswerAdapterQuery(kAdlAdapterActiveGet, position, active, &SimulatedAdapter::activeStatus,
                            &SimulatedAdapter::active);
}

std::int32_t Temperature(std::int32_t position, TemperatureRecord* reading) {
  const std::int32_t status = CheckPositionCall(position, reading);
  if (status != kStatusOk) {
    return status;
  }
  const SimulatedAdapter& adapter = AdapterAt(position);
  CrashIfScripted(State().scenario.crash, kAdlOverdrive5TemperatureGet);
  CrashIfScripted(adapter.crash, kAdlOverdrive5TemperatureGet);
  const TemperatureStep step = NextTemperatureStep(position, adapter);
  if (step.crashes) {
    Crash();
  }
  if (step.aborts) {
    std::abort();
  }
  if (step.hangs) {
    Hang();
  }
  return ApplyTemperatureStep(step, adapter.temperatureSize, *reading);
}

const char* StatusMeaning(const char* entryPoint, std::int32_t status) noexcept {
  if (entryPoint == nullptr || status == kStatusOk) {
    return nullptr;
  }
  const LibraryState& state = State();
  const std::string_view name = entryPoint;
  if (name == kAdlMainControlCreate) {
    return status == state.createStatus ? state.createFailure : nullptr;
  }
  if (!state.initialised) {
    return status == kStatusNotInitialised ? "called before a successful initialisation" : nullptr;
  }
  if (const char* scripted = ScriptedMeaning(name, status)) {
    return scripted;
  }
  return status == kStatusBadArgument
             ? "a bad argument: a null pointer, a negative size or a position outside the "
               "adapter list"
             : nullptr;
}

}  // namespace simulated
