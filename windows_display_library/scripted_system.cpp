/*
 * Stands in for the SetupAPI, display-device, D3DKMT, system-folder and clock functions, answering
 * every call from one Script. ScriptedFunctions points the file-level `current` at the script,
 * zeroes its call counters for each device and display, and returns a table of the functions
 * below. Every table it has returned then reads the script most recently passed, which must
 * outlive the calls. A device travels through the calls by number: EnumInterfaces stores its index
 * plus one in Reserved, InterfaceDetail copies that into DevInst, and DeviceOf maps it back.
 * Kernel handles are a base plus an index, with one base for adapters and a higher one for
 * displays.
 */
#include "scripted_system.h"

#include <algorithm>
#include <cstring>

namespace windows {
namespace {

// Set by ScriptedFunctions. Every function below dereferences it, so none may be called before
// that.
Script* current = nullptr;
// A fixed handle that GetClassDevs hands out and that EnumInterfaces and DestroyList recognise;
// nothing behind it is ever read.
const HDEVINFO kSet = reinterpret_cast<HDEVINFO>(static_cast<std::uintptr_t>(0x5e7));
// An adapter handle is kFirstHandle plus the device's index, so IndexOf recovers the index by
// subtraction.
constexpr KmtHandle kFirstHandle = 0x40000100;
// Handles from a display device's name: a range of their own.
constexpr KmtHandle kFirstDisplayHandle = 0x50000100;

// SP_DEVINFO_DATA.DevInst names the script's device: its index plus one.
ScriptedDevice* DeviceOf(const SP_DEVINFO_DATA* device) {
  // Zero means no device was filled in, and a number past the list is refused, so either answers
  // as a missing device.
  if (device == nullptr || device->DevInst == 0 || device->DevInst > current->devices.size()) {
    return nullptr;
  }
  return &current->devices[device->DevInst - 1];
}

std::size_t IndexOf(KmtHandle handle) { return handle - kFirstHandle; }

// Any handle at or above the display base counts as a display's. Adapter handles stay below it
// while the device index is under 0x10000000.
bool IsDisplayHandle(KmtHandle handle) { return handle >= kFirstDisplayHandle; }

// Copies `bytes` into the caller's buffer the way SetupAPI does: the size
// needed always, the bytes only when they fit.
BOOL Answer(const void* bytes, DWORD size, BYTE* buffer, DWORD bufferSize, DWORD* required) {
  // The needed size is written even on failure, so a caller can ask with no buffer and then retry.
  // For example, 22 bytes asked into a 16-byte buffer fails with *required set to 22.
  if (required != nullptr) {
    *required = size;
  }
  if (buffer == nullptr || bufferSize < size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, bytes, size);
  return TRUE;
}

// Any property the script lacks is answered with ERROR_INVALID_DATA.
BOOL Missing() {
  SetLastError(ERROR_INVALID_DATA);
  return FALSE;
}

HDEVINFO WINAPI GetClassDevs(const GUID* guid, PCWSTR, HWND, DWORD flags) {
  // Only the display adapter interface class, asked with exactly the present and interface flags,
  // yields the set; any other request fails.
  if (guid == nullptr || !IsEqualGUID(*guid, kDisplayAdapterInterface) ||
      flags != (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {
    return INVALID_HANDLE_VALUE;
  }
  return kSet;
}

BOOL WINAPI EnumInterfaces(HDEVINFO set, SP_DEVINFO_DATA*, const GUID*, DWORD index,
                           SP_DEVICE_INTERFACE_DATA* data) {
  // The same error ends enumeration past the last device and also refuses a wrong set or a data
  // block of the wrong size.
  if (set != kSet || index >= current->devices.size() || data->cbSize != sizeof *data) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  // The index plus one is stored, so zero never names a device.
  data->Reserved = index + 1;
  return TRUE;
}

BOOL WINAPI InterfaceDetail(HDEVINFO, SP_DEVICE_INTERFACE_DATA* data,
                            SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD size, DWORD* required,
                            SP_DEVINFO_DATA* device) {
  // Reserved must come from a successful EnumInterfaces, because it is used as an index without a
  // check.
  const std::wstring& path = current->devices[data->Reserved - 1].interfacePath;
  const DWORD offset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
  // The size is the offset of DevicePath plus the path with its terminator, e.g. 22 more bytes for
  // a 10-character path.
  const DWORD needed = offset + static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t));
  // An empty path stands for an interface whose detail cannot be read.
  if (path.empty()) {
    return Missing();
  }
  // Written before the buffer check, so a first call with no buffer learns the size it needs.
  if (required != nullptr) {
    *required = needed;
  }
  if (detail == nullptr || size < needed || detail->cbSize != sizeof *detail) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
  if (device != nullptr) {
    // DevInst is filled only on success and carries the same index plus one that DeviceOf decodes.
    device->DevInst = static_cast<DWORD>(data->Reserved);
  }
  return TRUE;
}

BOOL WINAPI InstanceId(HDEVINFO, SP_DEVINFO_DATA* device, PWSTR buffer, DWORD size, DWORD*) {
  const ScriptedDevice* scripted = DeviceOf(device);
  // The size counts characters and must leave room for the terminator. A buffer that is too small
  // is answered like a missing id, and the required-size argument is never written.
  if (scripted == nullptr || scripted->instanceId.empty() || size <= scripted->instanceId.size()) {
    return Missing();
  }
  std::copy(scripted->instanceId.begin(), scripted->instanceId.end(), buffer);
  buffer[scripted->instanceId.size()] = L'\0';
  return TRUE;
}

BOOL TextAnswer(const std::optional<std::wstring>& text, DWORD* type, BYTE* buffer, DWORD size,
                DWORD* required) {
  if (!text) {
    return Missing();
  }
  *type = REG_SZ;
  // The size in bytes includes the terminator, so a 4-character name needs 10 bytes. The type is
  // written even when the buffer is too small.
  return Answer(text->c_str(), static_cast<DWORD>((text->size() + 1) * sizeof(wchar_t)), buffer,
                size, required);
}

BOOL NumberAnswer(const std::optional<DWORD>& number, DWORD* type, BYTE* buffer, DWORD size,
                  DWORD* required) {
  if (!number) {
    return Missing();
  }
  *type = REG_DWORD;
  // A number answer is four bytes of type REG_DWORD.
  return Answer(&*number, sizeof(DWORD), buffer, size, required);
}

BOOL WINAPI RegistryProperty(HDEVINFO, SP_DEVINFO_DATA* device, DWORD property, DWORD* type,
                             BYTE* buffer, DWORD size, DWORD* required) {
  const ScriptedDevice* scripted = DeviceOf(device);
  if (scripted == nullptr) {
    return Missing();
  }
  switch (property) {
    case SPDRP_HARDWAREID: {
      if (scripted->hardwareIds.empty()) {
        return Missing();
      }
      // Each id is followed by a null, and the list by one more: {"A", "BC"} becomes "A\0BC\0\0",
      // six characters or 12 bytes.
      std::wstring list;
      for (const std::wstring& id : scripted->hardwareIds) {
        list += id;
        list += L'\0';
      }
      list += L'\0';
      *type = REG_MULTI_SZ;
      return Answer(list.data(), static_cast<DWORD>(list.size() * sizeof(wchar_t)), buffer, size,
                    required);
    }
    case SPDRP_FRIENDLYNAME:
      return TextAnswer(scripted->friendlyName, type, buffer, size, required);
    case SPDRP_DEVICEDESC:
      return TextAnswer(scripted->description, type, buffer, size, required);
    case SPDRP_DRIVER:
      return TextAnswer(scripted->driverKey, type, buffer, size, required);
    case SPDRP_BUSNUMBER:
      return NumberAnswer(scripted->bus, type, buffer, size, required);
    case SPDRP_ADDRESS:
      return NumberAnswer(scripted->address, type, buffer, size, required);
    default:
      return Missing();
  }
}

BOOL WINAPI DeviceProperty(HDEVINFO, SP_DEVINFO_DATA* device, const DEVPROPKEY* key,
                           DEVPROPTYPE* type, BYTE* buffer, DWORD size, DWORD* required, DWORD) {
  const ScriptedDevice* scripted = DeviceOf(device);
  // Only the device power data key is answered; any other key reads as missing.
  if (scripted == nullptr || key == nullptr || !IsEqualDevPropKey(*key, kDevicePowerData)) {
    return Missing();
  }
  // Counted before the state check, so reads of a device without a power state still show up.
  ++current->powerDataReads[device->DevInst - 1];
  if (!scripted->powerState) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  CM_POWER_DATA data{};
  data.PD_Size = sizeof data;
  data.PD_MostRecentPowerState = static_cast<DEVICE_POWER_STATE>(*scripted->powerState);
  *type = scripted->powerDataType;
  return Answer(&data, sizeof data, buffer, size, required);
}

BOOL WINAPI DestroyList(HDEVINFO set) {
  // Only destroys of the set handed out are counted, and every call reports success.
  current->setsDestroyed += set == kSet ? 1 : 0;
  return TRUE;
}

BOOL WINAPI EnumDisplays(LPCWSTR adapter, DWORD index, DISPLAY_DEVICEW* display, DWORD) {
  // Only top-level enumeration, with no adapter name, is scripted. Past the last display the call
  // fails without setting an error code.
  if (adapter != nullptr || index >= current->displays.size() || display->cb != sizeof *display) {
    return FALSE;
  }
  const ScriptedDisplay& scripted = current->displays[index];
  const auto copy = [](const std::wstring& text, auto& field) {
    // Text longer than the fixed-size field is cut to leave room for the terminator.
    const std::size_t length = std::min(text.size(), std::size(field) - 1);
    std::copy_n(text.begin(), length, field);
    field[length] = L'\0';
  };
  copy(scripted.name, display->DeviceName);
  copy(scripted.id, display->DeviceID);
  copy(scripted.key, display->DeviceKey);
  copy(scripted.string, display->DeviceString);
  display->StateFlags = scripted.stateFlags;
  return TRUE;
}

constexpr NtStatus kInvalidParameter = static_cast<NtStatus>(0xC000000D);

NtStatus WINAPI OpenAdapter(KmtOpenAdapterFromDeviceName* open) {
  for (std::size_t index = 0; index < current->devices.size(); ++index) {
    const ScriptedDevice& device = current->devices[index];
    // The first device with exactly this interface path is used. A scripted failure status is
    // returned without counting the open.
    if (open->deviceName == device.interfacePath) {
      if (device.openStatus != 0) {
        return device.openStatus;
      }
      ++current->opened[index];
      // The handle encodes the device index, which CloseAdapter and QueryAdapterInfo decode.
      open->adapter = kFirstHandle + static_cast<KmtHandle>(index);
      open->adapterLuid = device.luid;
      return 0;
    }
  }
  return kInvalidParameter;
}

NtStatus WINAPI OpenFromDisplayName(KmtOpenAdapterFromGdiDisplayName* open) {
  // The name is the fixed-size field up to its first null, or all of the field when there is no
  // null.
  const std::wstring name(open->deviceName,
                          std::find(std::begin(open->deviceName), std::end(open->deviceName), 0));
  for (std::size_t index = 0; index < current->displays.size(); ++index) {
    const ScriptedDisplay& display = current->displays[index];
    // A display without a luid never matches, so opening it fails with kInvalidParameter.
    if (name == display.name && display.luid) {
      ++current->displaysOpened[index];
      open->adapter = kFirstDisplayHandle + static_cast<KmtHandle>(index);
      open->adapterLuid = *display.luid;
      // The display's index doubles as its video present source id.
      open->videoPresentSourceId = static_cast<UINT>(index);
      return 0;
    }
  }
  return kInvalidParameter;
}

NtStatus WINAPI CloseAdapter(const KmtCloseAdapter* close) {
  // The handle must come from one of the two open functions. The close is counted and always
  // succeeds.
  if (IsDisplayHandle(close->adapter)) {
    ++current->displaysClosed[close->adapter - kFirstDisplayHandle];
  } else {
    ++current->closed[IndexOf(close->adapter)];
  }
  return 0;
}

NtStatus WINAPI QueryAdapterInfo(const KmtQueryAdapterInfo* query) {
  // The handle must come from OpenAdapter; a display handle is not mapped here.
  const std::size_t index = IndexOf(query->adapter);
  ScriptedDevice& device = current->devices[index];
  constexpr NtStatus kFailure = static_cast<NtStatus>(0xC00000BB);  // not supported
  // A query is answered only when both its type and its buffer size match. Any other pair gets
  // kFailure without being counted.
  if (query->type == kKmtQueryAdapterType && query->privateDriverDataSize == sizeof(UINT)) {
    ++current->typeQueries[index];
    if (!device.adapterType) {
      return kFailure;
    }
    std::memcpy(query->privateDriverData, &*device.adapterType, sizeof(UINT));
    return 0;
  }
  if (query->type == kKmtQueryAdapterPerfData &&
      query->privateDriverDataSize == sizeof(KmtAdapterPerfData)) {
    ++current->perfDataQueries[index];
    // Each query takes the next queued reading, and the last one stays: temperatures [450, 460]
    // answer 450, then 460, then 460 again.
    if (!device.laterTemperatures.empty()) {
      device.temperatureTenths = device.laterTemperatures.front();
      device.laterTemperatures.erase(device.laterTemperatures.begin());
    }
    // An empty optional, from a kernel without temperatures, makes the query fail; a held 0
    // answers as a reading of 0.
    if (!device.temperatureTenths) {
      return kFailure;
    }
    // Zeroed first, so only the temperature field carries a value.
    KmtAdapterPerfData data{};
    data.temperature = *device.temperatureTenths;
    std::memcpy(query->privateDriverData, &data, sizeof data);
    return 0;
  }
  return kFailure;
}

UINT WINAPI SystemDirectory(LPWSTR buffer, UINT size) {
  const std::wstring& folder = current->systemFolder;
  // Follows GetSystemDirectoryW. A buffer too small to hold the folder with its terminator gets
  // back the size needed, including the terminator, while success returns the length without it.
  // For a 10-character folder, a size of 10 gives 11 and a size of 11 gives 10.
  if (size <= folder.size()) {
    return static_cast<UINT>(folder.size() + 1);
  }
  std::copy(folder.begin(), folder.end(), buffer);
  buffer[folder.size()] = L'\0';
  return static_cast<UINT>(folder.size());
}

// The clock moves only when the test changes nowMs.
ULONGLONG WINAPI TickCount() { return current->nowMs; }

}  // namespace

SystemFunctions ScriptedFunctions(Script& script) {
  current = &script;
  const std::size_t count = script.devices.size();
  // The counters are sized here, with one slot per device or display, and reset to zero on each
  // call. Devices or displays added later have no slot.
  for (std::vector<int>* counter : {&script.typeQueries, &script.perfDataQueries,
                                    &script.powerDataReads, &script.opened, &script.closed}) {
    counter->assign(count, 0);
  }
  script.displaysOpened.assign(script.displays.size(), 0);
  script.displaysClosed.assign(script.displays.size(), 0);
  SystemFunctions system;
  system.SetupDiGetClassDevsW = GetClassDevs;
  system.SetupDiEnumDeviceInterfaces = EnumInterfaces;
  system.SetupDiGetDeviceInterfaceDetailW = InterfaceDetail;
  system.SetupDiGetDeviceInstanceIdW = InstanceId;
  system.SetupDiGetDeviceRegistryPropertyW = RegistryProperty;
  system.SetupDiGetDevicePropertyW = DeviceProperty;
  system.SetupDiDestroyDeviceInfoList = DestroyList;
  system.EnumDisplayDevicesW = EnumDisplays;
  system.D3DKMTOpenAdapterFromDeviceName = OpenAdapter;
  system.D3DKMTOpenAdapterFromGdiDisplayName = OpenFromDisplayName;
  system.D3DKMTCloseAdapter = CloseAdapter;
  system.D3DKMTQueryAdapterInfo = QueryAdapterInfo;
  system.GetSystemDirectoryW = SystemDirectory;
  system.GetTickCount64 = TickCount;
  return system;
}

}  // namespace windows
