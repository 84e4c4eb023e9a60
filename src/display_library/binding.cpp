/*
 * Loads the display library under one of two module names, resolves its seven entry points and
 * then the optional status-meaning export, and initialises it through ADL_Main_Control_Create.
 * LoadDisplayModule tries the names in turn, and DescribeModule records the loaded file's path and
 * help text for error lines. LookUpEntryPoints fills every pointer before MissingEntryPoints
 * checks them, so one report lists every absent name. Each failure writes its messages plus one
 * standard-error line through early_stop.h and returns nothing. TeardownDisplayLibrary undoes only
 * a successful bind.
 */
#include "display_library/binding.h"

#include <string>
#include <utility>
#include <vector>

#include "display_library/library_call.h"

namespace {

// The second name is tried only when the loader refuses this one.
constexpr const char* kFirstModuleName = "atiadlxx.dll";
constexpr const char* kSecondModuleName = "atiadlxy.dll";

// A null handle means neither name loaded; `name` is the name that did load, kept as the fallback
// path.
struct LoadedModule {
  ModuleHandle handle = nullptr;
  const char* name = nullptr;
};

LoadedModule LoadDisplayModule(Platform& platform, TraceOutput& output) {
  if (const ModuleHandle first = platform.LoadModule(kFirstModuleName)) {
    return {first, kFirstModuleName};
  }
  // The loader's reason is its own for each name, and the next load
  // replaces it.
  const std::string firstFailure = platform.ModuleLoadFailure();
  // Written between the two attempts, so the log shows the fallback even when the second name
  // loads.
  output.ToLog("Warning, failed to load 64 bit dll, try 32 bit\n");
  if (const ModuleHandle second = platform.LoadModule(kSecondModuleName)) {
    return {second, kSecondModuleName};
  }
  output.ToLog("Error, failed to load 32 bit dll\n");
  output.ToConsole("Failed to load DLL\n");
  // The first reason was saved before the second load replaced it; the second is read now.
  SayNoModuleLoaded(firstFailure, platform.ModuleLoadFailure(), platform.EarlyStopHelp(), output);
  // An empty result has a null handle, which BindDisplayLibrary tests.
  return {};
}

// Function is deduced from the field passed in, so each field's own type is the cast target.
// MissingEntryPoints treats a null result as not found.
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

// The names not found, in lookup order.
std::vector<const char*> MissingEntryPoints(const AdlEntryPoints& adl) {
  // Same order as LookUpEntryPoints, so the report follows lookup order. With only Create and
  // Active absent, `missing` is {"ADL_Main_Control_Create", "ADL_Adapter_Active_Get"}.
  const std::pair<const char*, bool> found[] = {
      {kAdlOverdrive5TemperatureGet, adl.ADL_Overdrive5_Temperature_Get != nullptr},
      {kAdlMainControlCreate, adl.ADL_Main_Control_Create != nullptr},
      {kAdlMainControlDestroy, adl.ADL_Main_Control_Destroy != nullptr},
      {kAdlAdapterNumberOfAdaptersGet, adl.ADL_Adapter_NumberOfAdapters_Get != nullptr},
      {kAdlAdapterAdapterInfoGet, adl.ADL_Adapter_AdapterInfo_Get != nullptr},
      {kAdlAdapterIdGet, adl.ADL_Adapter_ID_Get != nullptr},
      {kAdlAdapterActiveGet, adl.ADL_Adapter_Active_Get != nullptr},
  };
  std::vector<const char*> missing;
  for (const auto& [name, isFound] : found) {
    if (!isFound) {
      missing.push_back(name);
    }
  }
  return missing;
}

LibraryModule DescribeModule(Platform& platform, const LoadedModule& module) {
  LibraryModule described;
  described.path = platform.ModulePath(module.handle);
  // When the system gives no path, the name that loaded stands in its place in error lines.
  if (described.path.empty()) {
    described.path = module.name;
  }
  described.help = platform.EarlyStopHelp();
  return described;
}

}  // namespace

std::optional<BoundDisplayLibrary> BindDisplayLibrary(Platform& platform, TraceOutput& output) {
  const LoadedModule module = LoadDisplayModule(platform, output);
  // LoadDisplayModule has already written every message for this case.
  if (module.handle == nullptr) {
    return std::nullopt;
  }
  // The module is described before the check, so the missing-names line can name its path.
  BoundDisplayLibrary library{LookUpEntryPoints(platform, module.handle),
                              DescribeModule(platform, module)};
  const std::vector<const char*> missing = MissingEntryPoints(library.entryPoints);
  if (!missing.empty()) {
    output.ToBoth("Could not load all needed API Functions !\n");
    SayEntryPointsMissing(library.module, missing, output);
    return std::nullopt;
  }
  // Looked up only once all seven exist, and left null when absent; SayCallFailed checks for null
  // before asking it.
  LookUp(platform, module.handle, kGputraceStatusMeaning, library.module.statusMeaning);
  // CallLibrary tells any observer around the call. The 1 is passed as connectedAdaptersOnly.
  const std::int32_t status =
      CallLibrary(kAdlMainControlCreate, kNoAdapter, library.entryPoints.ADL_Main_Control_Create,
                  &AdlAllocate, 1);
  // Any nonzero status fails. Create did not succeed, so no teardown is due, but the module stays
  // loaded.
  if (status != 0) {
    output.ToLog("Initialisation of the dll failed !\n");
    output.ToConsole("Init failed !\n");
    // This may call the statusMeaning just looked up, to explain `status`.
    SayCallFailed(library.module, kAdlMainControlCreate, "initialisation", status, output);
    return std::nullopt;
  }
  return library;
}

void TeardownDisplayLibrary(const AdlEntryPoints& entryPoints) {
  // Destroy's status is not checked.
  CallLibrary(kAdlMainControlDestroy, kNoAdapter, entryPoints.ADL_Main_Control_Destroy);
}
