#ifndef GPUTRACE_WINDOWS_DISPLAY_LIBRARY_SYSTEM_FUNCTIONS_H
#define GPUTRACE_WINDOWS_DISPLAY_LIBRARY_SYSTEM_FUNCTIONS_H

/// The Windows functions the library asks, as one table of pointers: the
/// shipped library fills it with GetProcAddress from the system's own DLLs
/// when it is first initialised, and never imports them, so a function that
/// a Windows version lacks is an answer (no adapters, no sensor) rather than
/// a module that fails to load. The tests fill the same table with a scripted
/// stand-in. Every pointer may be null.
///
/// Also here: the graphics kernel's structures that MinGW's headers do not
/// declare, written from their public layout, with size checks for both
/// builds.

#include <windows.h>
// windows.h first: setupapi.h builds on its types.
#include <setupapi.h>

#include <cstddef>
#include <cstdint>

namespace windows {

/// The graphics kernel's status: 0 is success, anything else a failure.
using NtStatus = LONG;
/// An adapter opened with the graphics kernel.
using KmtHandle = UINT;

/// D3DKMTOpenAdapterFromDeviceName's argument: the adapter's interface path
/// in, its handle and locally unique ID out.
struct KmtOpenAdapterFromDeviceName {
  const WCHAR* deviceName;
  KmtHandle adapter;
  LUID adapterLuid;
};
static_assert(sizeof(KmtOpenAdapterFromDeviceName) == (sizeof(void*) == 8 ? 24 : 16),
              "D3DKMT_OPENADAPTERFROMDEVICENAME layout");
static_assert(offsetof(KmtOpenAdapterFromDeviceName, adapter) == sizeof(void*),
              "D3DKMT_OPENADAPTERFROMDEVICENAME layout");

/// D3DKMTOpenAdapterFromGdiDisplayName's argument: a display device's name
/// ("\\.\DISPLAY1") in, the handle and locally unique ID of the adapter
/// that drives it out.
struct KmtOpenAdapterFromGdiDisplayName {
  WCHAR deviceName[32];
  KmtHandle adapter;
  LUID adapterLuid;
  UINT videoPresentSourceId;
};
static_assert(sizeof(KmtOpenAdapterFromGdiDisplayName) == 80,
              "D3DKMT_OPENADAPTERFROMGDIDISPLAYNAME layout");
static_assert(offsetof(KmtOpenAdapterFromGdiDisplayName, adapterLuid) == 68,
              "D3DKMT_OPENADAPTERFROMGDIDISPLAYNAME layout");

/// D3DKMTCloseAdapter's argument.
struct KmtCloseAdapter {
  KmtHandle adapter;
};
static_assert(sizeof(KmtCloseAdapter) == 4, "D3DKMT_CLOSEADAPTER layout");

/// D3DKMTQueryAdapterInfo's argument: what to ask (`type`) and where the
/// answer goes.
struct KmtQueryAdapterInfo {
  KmtHandle adapter;
  UINT type;
  void* privateDriverData;
  UINT privateDriverDataSize;
};
static_assert(sizeof(KmtQueryAdapterInfo) == (sizeof(void*) == 8 ? 24 : 16),
              "D3DKMT_QUERYADAPTERINFO layout");
static_assert(offsetof(KmtQueryAdapterInfo, privateDriverData) == 8,
              "D3DKMT_QUERYADAPTERINFO layout");

/// The answer to kKmtQueryAdapterPerfData (Windows 10 version 1803, WDDM
/// 2.4, and later). The 64-bit numbers are 8-byte aligned on both builds.
struct KmtAdapterPerfData {
  std::uint32_t physicalAdapterIndex;
  alignas(8) ULONGLONG memoryFrequency;
  ULONGLONG maxMemoryFrequency;
  ULONGLONG maxMemoryFrequencyOverclocked;
  ULONGLONG memoryBandwidth;
  ULONGLONG pcieBandwidth;
  ULONG fanRpm;
  ULONG power;
  /// Tenths of a degree Celsius; 0 when the driver reports none.
  ULONG temperature;
  UCHAR powerStateOverride;
};
static_assert(sizeof(KmtAdapterPerfData) == 64, "D3DKMT_ADAPTER_PERFDATA is 64 bytes");
static_assert(offsetof(KmtAdapterPerfData, memoryFrequency) == 8, "D3DKMT_ADAPTER_PERFDATA layout");
static_assert(offsetof(KmtAdapterPerfData, fanRpm) == 48, "D3DKMT_ADAPTER_PERFDATA layout");
static_assert(offsetof(KmtAdapterPerfData, temperature) == 56, "D3DKMT_ADAPTER_PERFDATA layout");
static_assert(offsetof(KmtAdapterPerfData, powerStateOverride) == 60,
              "D3DKMT_ADAPTER_PERFDATA layout");

/// KMTQAITYPE_ADAPTERTYPE: the answer is a UINT of flags.
constexpr UINT kKmtQueryAdapterType = 15;
/// KMTQAITYPE_ADAPTERPERFDATA: the answer is a KmtAdapterPerfData.
constexpr UINT kKmtQueryAdapterPerfData = 62;
/// The adapter type's flag for the discrete half of a laptop's hybrid pair.
constexpr UINT kAdapterTypeHybridDiscrete = 1u << 4;

/// The display-adapter device interface class.
constexpr GUID kDisplayAdapterInterface = {
    0x5b45201d, 0xf2f2, 0x4f3b, {0x85, 0xbb, 0x30, 0xff, 0x1f, 0x95, 0x35, 0x99}};
/// DEVPKEY_Device_PowerData: a CM_POWER_DATA, answered by the Plug and Play
/// manager from its own records, without asking the device.
constexpr DEVPROPKEY kDevicePowerData = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 32};
/// DEVPROP_TYPE_BINARY, the power data's type.
constexpr DEVPROPTYPE kDevicePropertyBinary = 0x00000003 | 0x00001000;

/// Every system function the library calls, named as the system exports it.
struct SystemFunctions {
  // setupapi.dll
  HDEVINFO(WINAPI* SetupDiGetClassDevsW)(const GUID*, PCWSTR, HWND, DWORD) = nullptr;
  BOOL(WINAPI* SetupDiEnumDeviceInterfaces)
  (HDEVINFO, SP_DEVINFO_DATA*, const GUID*, DWORD, SP_DEVICE_INTERFACE_DATA*) = nullptr;
  BOOL(WINAPI* SetupDiGetDeviceInterfaceDetailW)
  (HDEVINFO, SP_DEVICE_INTERFACE_DATA*, SP_DEVICE_INTERFACE_DETAIL_DATA_W*, DWORD, DWORD*,
   SP_DEVINFO_DATA*) = nullptr;
  BOOL(WINAPI* SetupDiGetDeviceInstanceIdW)
  (HDEVINFO, SP_DEVINFO_DATA*, PWSTR, DWORD, DWORD*) = nullptr;
  BOOL(WINAPI* SetupDiGetDeviceRegistryPropertyW)
  (HDEVINFO, SP_DEVINFO_DATA*, DWORD, DWORD*, BYTE*, DWORD, DWORD*) = nullptr;
  BOOL(WINAPI* SetupDiGetDevicePropertyW)
  (HDEVINFO, SP_DEVINFO_DATA*, const DEVPROPKEY*, DEVPROPTYPE*, BYTE*, DWORD, DWORD*,
   DWORD) = nullptr;
  BOOL(WINAPI* SetupDiDestroyDeviceInfoList)(HDEVINFO) = nullptr;
  HKEY(WINAPI* SetupDiOpenDevRegKey)
  (HDEVINFO, SP_DEVINFO_DATA*, DWORD, DWORD, DWORD, REGSAM) = nullptr;
  // advapi32.dll: the device's own registry values.
  LSTATUS(WINAPI* RegQueryValueExW)(HKEY, LPCWSTR, DWORD*, DWORD*, BYTE*, DWORD*) = nullptr;
  LSTATUS(WINAPI* RegCloseKey)(HKEY) = nullptr;
  // user32.dll
  BOOL(WINAPI* EnumDisplayDevicesW)(LPCWSTR, DWORD, DISPLAY_DEVICEW*, DWORD) = nullptr;
  // gdi32.dll
  NtStatus(WINAPI* D3DKMTOpenAdapterFromDeviceName)(KmtOpenAdapterFromDeviceName*) = nullptr;
  NtStatus(WINAPI* D3DKMTOpenAdapterFromGdiDisplayName)(KmtOpenAdapterFromGdiDisplayName*) =
      nullptr;
  NtStatus(WINAPI* D3DKMTCloseAdapter)(const KmtCloseAdapter*) = nullptr;
  NtStatus(WINAPI* D3DKMTQueryAdapterInfo)(const KmtQueryAdapterInfo*) = nullptr;
  // kernel32.dll: where the vendor's library is looked for, and the clock
  // that spaces the queries of a hybrid pair's discrete adapter.
  UINT(WINAPI* GetSystemDirectoryW)(LPWSTR, UINT) = nullptr;
  ULONGLONG(WINAPI* GetTickCount64)() = nullptr;
};

/// The table filled from this machine's system folder, once per process;
/// the DLLs it came from stay loaded. A DLL or function the system lacks
/// leaves its pointers null.
const SystemFunctions& WindowsFunctions();

/// The flags for LoadLibraryExW that take a DLL's imports from the folders
/// that `searchFlags` (LOAD_LIBRARY_SEARCH_* flags) name. A Windows without
/// those flags (7 without its update) refuses them: there the DLL's own
/// folder comes first (LOAD_WITH_ALTERED_SEARCH_PATH), then the system's
/// order.
DWORD ImportSearchFlags(DWORD searchFlags);

}  // namespace windows

#endif  // GPUTRACE_WINDOWS_DISPLAY_LIBRARY_SYSTEM_FUNCTIONS_H
