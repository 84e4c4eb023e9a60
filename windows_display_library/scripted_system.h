#ifndef GPUTRACE_WINDOWS_DISPLAY_LIBRARY_SCRIPTED_SYSTEM_H
#define GPUTRACE_WINDOWS_DISPLAY_LIBRARY_SCRIPTED_SYSTEM_H

/// A scripted stand-in for the Windows functions of system_functions.h, for
/// the unit tests and the replay of machine files (machine_file.h): a script
/// says which devices Plug and Play lists, which display devices there are
/// and what the graphics kernel answers, and counts what the library asked.
/// One script at a time (the functions are plain function pointers).

#include <optional>
#include <string>
#include <vector>

#include "system_functions.h"

namespace windows {

/// A Plug and Play device with its display-adapter interface. An empty
/// text or list stands for a property or detail that the system does not
/// give.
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
  /// The LUID that a successful open gives.
  LUID luid{};
  /// The answers to the type and performance-data queries; nothing: the
  /// query fails.
  std::optional<UINT> adapterType = 0u;
  std::optional<ULONG> temperatureTenths;
  /// The temperatures of the next performance-data queries, first first:
  /// each query takes the first into temperatureTenths, and the last one
  /// stays there.
  std::vector<ULONG> laterTemperatures;
};

struct ScriptedDisplay {
  std::wstring name;
  /// DeviceID: the adapter's first hardware ID as the display reports it.
  std::wstring id;
  /// DeviceKey, the video key.
  std::wstring key;
  DWORD stateFlags = DISPLAY_DEVICE_ATTACHED_TO_DESKTOP;
  /// DeviceString.
  std::wstring string = L"Scripted display";
  /// What D3DKMTOpenAdapterFromGdiDisplayName gives for the name; nothing:
  /// the call fails.
  std::optional<LUID> luid;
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
  // Per display device (in the script's order).
  std::vector<int> displaysOpened;
  std::vector<int> displaysClosed;
  int setsDestroyed = 0;
};

/// The table with every function answered from `script`, which must outlive
/// its use; the counters are sized to the script's devices.
SystemFunctions ScriptedFunctions(Script& script);

}  // namespace windows

#endif  // GPUTRACE_WINDOWS_DISPLAY_LIBRARY_SCRIPTED_SYSTEM_H
