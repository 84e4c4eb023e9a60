#ifndef GPUTRACE_WINDOWS_DISPLAY_LIBRARY_SCRIPTED_SYSTEM_H
#define GPUTRACE_WINDOWS_DISPLAY_LIBRARY_SCRIPTED_SYSTEM_H

/// A scripted stand-in for the Windows functions of system_functions.h, for
/// the unit tests: a script says which devices Plug and Play lists, which
/// display devices there are and what the graphics kernel answers, and
/// counts what the library asked. One script at a time (the functions are
/// plain function pointers).

#include <optional>
#include <string>
#include <vector>

#include "system_functions.h"

namespace windows {

struct ScriptedDevice {
  std::wstring instanceId;
  std::wstring interfacePath;
  /// SPDRP_HARDWAREID's strings, first first.
  std::vector<std::wstring> hardwareIds;
  std::optional<std::wstring> friendlyName;
  std::optional<std::wstring> description;
  std::optional<std::wstring> driverKey;
  std::optional<DWORD> bus;
  std::optional<DWORD> address;
  /// DEVPKEY_Device_PowerData's PD_MostRecentPowerState; nothing: the
  /// device has no such property (ERROR_NOT_FOUND).
  std::optional<int> powerState;
  /// The power data's property type, when it has one.
  DEVPROPTYPE powerDataType = kDevicePropertyBinary;
  /// D3DKMTOpenAdapterFromDeviceName's status for this device.
  NtStatus openStatus = 0;
  /// The answers to the type and performance-data queries; nothing: the
  /// query fails.
  std::optional<UINT> adapterType = 0u;
  std::optional<ULONG> temperatureTenths;
};

struct ScriptedDisplay {
  std::wstring name;
  std::wstring id;
  std::wstring key;
  bool attached = true;
};

struct Script {
  std::vector<ScriptedDevice> devices;
  std::vector<ScriptedDisplay> displays;
  /// GetSystemDirectoryW's answer.
  std::wstring systemFolder = L"C:\\nowhere";
  /// GetTickCount64's answer.
  ULONGLONG nowMs = 0;

  // What the library asked, per device (in the script's order).
  std::vector<int> typeQueries;
  std::vector<int> perfDataQueries;
  std::vector<int> powerDataReads;
  std::vector<int> opened;
  std::vector<int> closed;
  int setsDestroyed = 0;
};

/// The table with every function answered from `script`, which must outlive
/// its use; the counters are sized to the script's devices.
SystemFunctions ScriptedFunctions(Script& script);

}  // namespace windows

#endif  // GPUTRACE_WINDOWS_DISPLAY_LIBRARY_SCRIPTED_SYSTEM_H
