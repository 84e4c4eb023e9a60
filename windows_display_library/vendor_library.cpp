/*
 * Loads the vendor's display library from the system folder and owns it while it stays loaded.
 * FindVendorLibrary gets the folder through the function table and tries each name by its full
 * path. It keeps the first module that is not `self` and exports all seven entry points, and frees
 * any other module it loads before trying the next name. A VendorLibrary frees its module when
 * destroyed or assigned over, and a move hands the module on so that only one object frees it.
 */
#include "vendor_library.h"

#include <string>

namespace windows {
namespace {

template <typename EntryPoint>
bool Resolve(HMODULE module, const char* name, EntryPoint& slot) {
  slot = reinterpret_cast<EntryPoint>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
  return slot != nullptr;
}

std::optional<AdlEntryPoints> AllEntryPoints(HMODULE module) {
  AdlEntryPoints entry;
  // Using & rather than && calls every Resolve, so all seven slots are looked up even after a
  // miss; the result is still false if any one is null.
  const bool all =
      Resolve(module, kAdlOverdrive5TemperatureGet, entry.ADL_Overdrive5_Temperature_Get) &
      Resolve(module, kAdlMainControlCreate, entry.ADL_Main_Control_Create) &
      Resolve(module, kAdlMainControlDestroy, entry.ADL_Main_Control_Destroy) &
      Resolve(module, kAdlAdapterNumberOfAdaptersGet, entry.ADL_Adapter_NumberOfAdapters_Get) &
      Resolve(module, kAdlAdapterAdapterInfoGet, entry.ADL_Adapter_AdapterInfo_Get) &
      Resolve(module, kAdlAdapterIdGet, entry.ADL_Adapter_ID_Get) &
      Resolve(module, kAdlAdapterActiveGet, entry.ADL_Adapter_Active_Get);
  return all ? std::optional<AdlEntryPoints>(entry) : std::nullopt;
}

std::optional<std::wstring> SystemFolder(const SystemFunctions& system) {
  if (system.GetSystemDirectoryW == nullptr) {
    return std::nullopt;
  }
  wchar_t folder[MAX_PATH];
  const UINT length = system.GetSystemDirectoryW(folder, MAX_PATH);
  // GetSystemDirectoryW gives 0 on failure and, when MAX_PATH is too small, the size it needs,
  // which is at least MAX_PATH; either way there is no usable folder.
  if (length == 0 || length >= MAX_PATH) {
    return std::nullopt;
  }
  return std::wstring(folder, length);
}

}  // namespace

VendorLibrary::VendorLibrary(VendorLibrary&& other) noexcept
    : module_(other.module_), entryPoints_(other.entryPoints_) {
  // The source keeps its copy of the entry points but no longer frees the module.
  other.module_ = nullptr;
}

VendorLibrary& VendorLibrary::operator=(VendorLibrary&& other) noexcept {
  if (this != &other) {
    // The module held before is freed first; a self-move changes nothing.
    if (module_ != nullptr) {
      FreeLibrary(module_);
    }
    module_ = other.module_;
    entryPoints_ = other.entryPoints_;
    other.module_ = nullptr;
  }
  return *this;
}

VendorLibrary::~VendorLibrary() {
  if (module_ != nullptr) {
    FreeLibrary(module_);
  }
}

std::optional<VendorLibrary> FindVendorLibrary(const SystemFunctions& system, HMODULE self) {
  const std::optional<std::wstring> folder = SystemFolder(system);
  if (!folder) {
    return std::nullopt;
  }
  for (const wchar_t* name : {L"atiadlxx.dll", L"atiadlxy.dll"}) {
    const std::wstring path = *folder + L"\\" + name;
    // Its imports from its own folder and the system folder, never from
    // beside the program that loads this library.
    const HMODULE module = LoadLibraryExW(
        path.c_str(), nullptr,
        ImportSearchFlags(LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (module == nullptr) {
      continue;
    }
    // This module in the system folder would hand over to itself for ever.
    const std::optional<AdlEntryPoints> entryPoints =
        module == self ? std::nullopt : AllEntryPoints(module);
    if (entryPoints) {
      return VendorLibrary(module, *entryPoints);
    }
    FreeLibrary(module);
  }
  return std::nullopt;
}

}  // namespace windows
