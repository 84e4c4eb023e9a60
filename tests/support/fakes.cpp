#include "fakes.h"

#include <cstdio>
#include <cstdlib>
#include <map>

namespace {

FakeDisplayLibrary* current = nullptr;

std::int32_t GPUTRACE_CDECL Create(AdlAllocateCallback allocate, std::int32_t connectedOnly) {
  FakeDisplayLibrary& library = FakeDisplayLibrary::Current();
  library.calls.push_back("Create(" + std::to_string(connectedOnly) + ")");
  library.allocateGiven = allocate;
  return library.createStatus;
}

std::int32_t GPUTRACE_CDECL Destroy() {
  FakeDisplayLibrary::Current().calls.push_back("Destroy()");
  return 0;
}

std::int32_t GPUTRACE_CDECL NumberOfAdapters(std::int32_t*) {
  FakeDisplayLibrary::Current().calls.push_back("NumberOfAdapters()");
  return 0;
}

std::int32_t GPUTRACE_CDECL AdapterInfo(AdapterInfoRecord*, std::int32_t tableBytes) {
  FakeDisplayLibrary::Current().calls.push_back("AdapterInfo(" + std::to_string(tableBytes) + ")");
  return 0;
}

std::int32_t GPUTRACE_CDECL AdapterId(std::int32_t position, std::int32_t*) {
  FakeDisplayLibrary::Current().calls.push_back("AdapterId(" + std::to_string(position) + ")");
  return 0;
}

std::int32_t GPUTRACE_CDECL AdapterActive(std::int32_t position, std::int32_t*) {
  FakeDisplayLibrary::Current().calls.push_back("AdapterActive(" + std::to_string(position) +
                                                ")");
  return 0;
}

std::int32_t GPUTRACE_CDECL Temperature(std::int32_t position, std::int32_t sensor,
                                        TemperatureRecord*) {
  FakeDisplayLibrary::Current().calls.push_back("Temperature(" + std::to_string(position) + "," +
                                                std::to_string(sensor) + ")");
  return 0;
}

template <typename Function>
EntryPointAddress AddressOf(Function function) {
  return reinterpret_cast<EntryPointAddress>(function);
}

}  // namespace

FakeDisplayLibrary::FakeDisplayLibrary() { current = this; }

FakeDisplayLibrary::~FakeDisplayLibrary() { current = nullptr; }

FakeDisplayLibrary& FakeDisplayLibrary::Current() {
  if (current == nullptr) {
    std::fputs("fake display library called while no test set one up\n", stderr);
    std::abort();
  }
  return *current;
}

EntryPointAddress FakeDisplayLibrary::Export(const std::string& name) {
  static const std::map<std::string, EntryPointAddress> exports{
      {"ADL_Main_Control_Create", AddressOf(&Create)},
      {"ADL_Main_Control_Destroy", AddressOf(&Destroy)},
      {"ADL_Adapter_NumberOfAdapters_Get", AddressOf(&NumberOfAdapters)},
      {"ADL_Adapter_AdapterInfo_Get", AddressOf(&AdapterInfo)},
      {"ADL_Adapter_ID_Get", AddressOf(&AdapterId)},
      {"ADL_Adapter_Active_Get", AddressOf(&AdapterActive)},
      {"ADL_Overdrive5_Temperature_Get", AddressOf(&Temperature)},
  };
  const auto found = exports.find(name);
  return found == exports.end() ? nullptr : found->second;
}

ModuleHandle FakePlatform::LoadModule(const char* moduleName) {
  loadAttempts.emplace_back(moduleName);
  return loadableModules.count(moduleName) != 0 ? &module_ : nullptr;
}

EntryPointAddress FakePlatform::FindEntryPoint(ModuleHandle module, const char* name) {
  lookups.emplace_back(name);
  if (module != &module_ || missingEntryPoints.count(name) != 0) {
    return nullptr;
  }
  return FakeDisplayLibrary::Export(name);
}

bool FakePlatform::KeystrokeWaiting() {
  events.emplace_back("key?");
  return true;
}

void FakePlatform::Sleep(unsigned milliseconds) {
  events.push_back("sleep " + std::to_string(milliseconds));
}

void FakePlatform::Pause() { events.emplace_back("pause"); }

void FakePlatform::ClearConsole() { events.emplace_back("cls"); }
