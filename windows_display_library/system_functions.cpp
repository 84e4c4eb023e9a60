#include "system_functions.h"

#include <string>

namespace windows {
namespace {

// By the system folder's full path, and its imports from the system folder
// too: a DLL of the same name in the program's folder or on the PATH is never
// taken for the system's.
HMODULE LoadSystemDll(const wchar_t* name) {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    return nullptr;
  }
  const std::wstring path = std::wstring(folder, length) + L"\\" + name;
  return LoadLibraryExW(path.c_str(), nullptr, ImportSearchFlags(LOAD_LIBRARY_SEARCH_SYSTEM32));
}

template <typename Function>
void Resolve(HMODULE dll, const char* name, Function& slot) {
  // GetProcAddress gives a generic function pointer; the table's type is
  // the function's documented one.
  slot = dll == nullptr
             ? nullptr
             : reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
}

SystemFunctions LoadWindowsFunctions() {
  SystemFunctions system;
  const HMODULE setupapi = LoadSystemDll(L"setupapi.dll");
  Resolve(setupapi, "SetupDiGetClassDevsW", system.SetupDiGetClassDevsW);
  Resolve(setupapi, "SetupDiEnumDeviceInterfaces", system.SetupDiEnumDeviceInterfaces);
  Resolve(setupapi, "SetupDiGetDeviceInterfaceDetailW", system.SetupDiGetDeviceInterfaceDetailW);
  Resolve(setupapi, "SetupDiGetDeviceInstanceIdW", system.SetupDiGetDeviceInstanceIdW);
  Resolve(setupapi, "SetupDiGetDeviceRegistryPropertyW", system.SetupDiGetDeviceRegistryPropertyW);
  Resolve(setupapi, "SetupDiGetDevicePropertyW", system.SetupDiGetDevicePropertyW);
  Resolve(setupapi, "SetupDiDestroyDeviceInfoList", system.SetupDiDestroyDeviceInfoList);
  Resolve(setupapi, "SetupDiOpenDevRegKey", system.SetupDiOpenDevRegKey);
  const HMODULE advapi32 = LoadSystemDll(L"advapi32.dll");
  Resolve(advapi32, "RegQueryValueExW", system.RegQueryValueExW);
  Resolve(advapi32, "RegCloseKey", system.RegCloseKey);
  const HMODULE user32 = LoadSystemDll(L"user32.dll");
  Resolve(user32, "EnumDisplayDevicesW", system.EnumDisplayDevicesW);
  const HMODULE gdi32 = LoadSystemDll(L"gdi32.dll");
  Resolve(gdi32, "D3DKMTOpenAdapterFromDeviceName", system.D3DKMTOpenAdapterFromDeviceName);
  Resolve(gdi32, "D3DKMTOpenAdapterFromGdiDisplayName", system.D3DKMTOpenAdapterFromGdiDisplayName);
  Resolve(gdi32, "D3DKMTCloseAdapter", system.D3DKMTCloseAdapter);
  Resolve(gdi32, "D3DKMTQueryAdapterInfo", system.D3DKMTQueryAdapterInfo);
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  Resolve(kernel32, "GetSystemDirectoryW", system.GetSystemDirectoryW);
  Resolve(kernel32, "GetTickCount64", system.GetTickCount64);
  return system;
}

}  // namespace

DWORD ImportSearchFlags(DWORD searchFlags) {
  // The call that came with the flags tells whether the system knows them.
  static const bool known =
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories") != nullptr;
  return known ? searchFlags : LOAD_WITH_ALTERED_SEARCH_PATH;
}

const SystemFunctions& WindowsFunctions() {
  static const SystemFunctions system = LoadWindowsFunctions();
  return system;
}

}  // namespace windows
