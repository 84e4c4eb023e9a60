#include "display_library/binding.h"

#include "display_library/library_call.h"

namespace {

constexpr const char* kFirstModuleName = "atiadlxx.dll";
constexpr const char* kSecondModuleName = "atiadlxy.dll";

ModuleHandle LoadDisplayModule(Platform& platform, TraceOutput& output) {
  ModuleHandle module = platform.LoadModule(kFirstModuleName);
  if (module != nullptr) {
    return module;
  }
  output.ToLog("Warning, failed to load 64 bit dll, try 32 bit\n");
  module = platform.LoadModule(kSecondModuleName);
  if (module == nullptr) {
    output.ToLog("Error, failed to load 32 bit dll\n");
    output.ToConsole("Failed to load DLL\n");
  }
  return module;
}

template <typename Function>
void LookUp(Platform& platform, ModuleHandle module, const char* name, Function& function) {
  // The platform hands back a generic function address; the library's export
  // of that name has exactly the type Function.
  function = reinterpret_cast<Function>(platform.FindEntryPoint(module, name));
}

// Every name is looked up before any result is tested, in a fixed order.
AdlEntryPoints LookUpEntryPoints(Platform& platform, ModuleHandle module) {
  AdlEntryPoints adl;
  LookUp(platform, module, kAdlOverdrive5TemperatureGet, adl.ADL_Overdrive5_Temperature_Get);
  LookUp(platform, module, kAdlMainControlCreate, adl.ADL_Main_Control_Create);
  LookUp(platform, module, kAdlMainControlDestroy, adl.ADL_Main_Control_Destroy);
  LookUp(platform, module, kAdlAdapterNumberOfAdaptersGet, adl.ADL_Adapter_NumberOfAdapters_Get);
  LookUp(platform, module, kAdlAdapterAdapterInfoGet, adl.ADL_Adapter_AdapterInfo_Get);
  LookUp(platform, module, kAdlAdapterIdGet, adl.ADL_Adapter_ID_Get);
  LookUp(platform, module, kAdlAdapterActiveGet, adl.ADL_Adapter_Active_Get);
  return adl;
}

bool AllFound(const AdlEntryPoints& adl) {
  return adl.ADL_Overdrive5_Temperature_Get != nullptr && adl.ADL_Main_Control_Create != nullptr &&
         adl.ADL_Main_Control_Destroy != nullptr &&
         adl.ADL_Adapter_NumberOfAdapters_Get != nullptr &&
         adl.ADL_Adapter_AdapterInfo_Get != nullptr && adl.ADL_Adapter_ID_Get != nullptr &&
         adl.ADL_Adapter_Active_Get != nullptr;
}

}  // namespace

std::optional<AdlEntryPoints> BindDisplayLibrary(Platform& platform, TraceOutput& output) {
  const ModuleHandle module = LoadDisplayModule(platform, output);
  if (module == nullptr) {
    return std::nullopt;
  }
  const AdlEntryPoints adl = LookUpEntryPoints(platform, module);
  if (!AllFound(adl)) {
    output.ToBoth("Could not load all needed API Functions !\n");
    return std::nullopt;
  }
  if (CallLibrary(kAdlMainControlCreate, kNoAdapter, adl.ADL_Main_Control_Create, &AdlAllocate,
                  1) != 0) {
    output.ToLog("Initialisation of the dll failed !\n");
    output.ToConsole("Init failed !\n");
    return std::nullopt;
  }
  return adl;
}

void TeardownDisplayLibrary(const AdlEntryPoints& entryPoints) {
  CallLibrary(kAdlMainControlDestroy, kNoAdapter, entryPoints.ADL_Main_Control_Destroy);
}
