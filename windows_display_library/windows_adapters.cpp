/*
 * Lists the machine's display adapters through Plug and Play and the graphics kernel, and fills a
 * vendor-style adapter record for each. AdapterList::Find enumerates display-adapter interfaces
 * and skips devices with no path or instance ID as well as software devices. It describes each
 * remaining device from its registry properties and opens it with the kernel for a handle and
 * LUID. It then puts PCI adapters first, sorted by bus, device and function, and matches each
 * adapter to an attached display device. The list holds the device information set and the kernel
 * handles until Release, which Find calls first. PowerOf reads from that same set, and the two
 * Query functions ask the kernel about a handle that Find opened.
 */
#include "windows_adapters.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <tuple>

#include "windows_text.h"

namespace windows {
namespace {

// Prefixed to the device's driver key to give the kernel-style registry path stored as the
// record's driverPath.
constexpr std::wstring_view kClassKeyFolder =
    L"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\";
// VideoKey appends the device's VideoID and "\0000" to this folder, the same form as a display
// device's DeviceKey.
constexpr std::wstring_view kVideoKeyFolder =
    L"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Video\\";
// Far more than any property the library reads; a larger answer is refused.
constexpr DWORD kMostPropertyBytes = 64 * 1024;
// A system that never says "no more" is not followed beyond these.
constexpr DWORD kMostInterfaces = 1024;
constexpr DWORD kMostDisplays = 256;

// One desktop-attached display device as AttachedDisplays reads it; TakeDisplay matches adapters
// against these.
struct DisplayDevice {
  std::wstring name;  // "\\.\DISPLAY1"
  std::wstring id;    // the adapter's hardware ID
  std::wstring key;   // the video key
  // The LUID of the adapter that the graphics kernel says drives it.
  std::optional<LUID> luid;
};

// Windows never gives an adapter the LUID 0; Wine 8's open by device name
// answers it for every adapter.
std::optional<LUID> KnownLuid(const LUID& luid) {
  // An all-zero LUID gives nothing, so Drives falls back to comparing hardware IDs for that
  // adapter.
  return luid.LowPart == 0 && luid.HighPart == 0 ? std::nullopt : std::optional<LUID>(luid);
}

bool SameLuid(const LUID& left, const LUID& right) {
  // LUID has no equality operator, so both halves are compared.
  return left.LowPart == right.LowPart && left.HighPart == right.HighPart;
}

// The kernel's status is ignored, and nothing is closed when the function is not exported.
void CloseWithKernel(const SystemFunctions& system, KmtHandle adapter) {
  if (system.D3DKMTCloseAdapter != nullptr) {
    const KmtCloseAdapter close{adapter};
    system.D3DKMTCloseAdapter(&close);
  }
}

// The LUID of the adapter that drives the display device `name`.
std::optional<LUID> DisplayLuid(const SystemFunctions& system, const std::wstring& name) {
  // The structure is zeroed, and a name must leave room for a terminator: 32 wide characters hold
  // at most 31, so "\\.\DISPLAY1" (12) fits.
  KmtOpenAdapterFromGdiDisplayName open{};
  if (system.D3DKMTOpenAdapterFromGdiDisplayName == nullptr ||
      name.size() >= std::size(open.deviceName)) {
    return std::nullopt;
  }
  std::copy(name.begin(), name.end(), open.deviceName);
  if (system.D3DKMTOpenAdapterFromGdiDisplayName(&open) != 0) {
    return std::nullopt;
  }
  // Only the LUID is needed, so the handle is closed at once.
  CloseWithKernel(system, open.adapter);
  return KnownLuid(open.adapterLuid);
}

template <std::size_t Size>
std::wstring Terminated(const wchar_t (&text)[Size]) {
  // sizeof gives the array's size in bytes, the unit FirstString takes elsewhere as well; for
  // DeviceName's 32 wide characters that is 64.
  return FirstString(text, sizeof text);
}

std::vector<DisplayDevice> AttachedDisplays(const SystemFunctions& system) {
  std::vector<DisplayDevice> displays;
  if (system.EnumDisplayDevicesW == nullptr) {
    return displays;
  }
  // The index counts up until the first call that fails, or until kMostDisplays.
  for (DWORD index = 0; index < kMostDisplays; ++index) {
    DISPLAY_DEVICEW display{};
    // cb must hold the structure's size before the call.
    display.cb = sizeof display;
    if (!system.EnumDisplayDevicesW(nullptr, index, &display, 0)) {
      break;
    }
    // Only displays attached to the desktop are kept, so only these can mark an adapter active.
    if ((display.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) != 0) {
      const std::wstring name = Terminated(display.DeviceName);
      displays.push_back({name, Terminated(display.DeviceID), Terminated(display.DeviceKey),
                          DisplayLuid(system, name)});
    }
  }
  return displays;
}

// A device's registry property as the system gave it, sized to its answer.
std::optional<std::vector<BYTE>> RegistryProperty(const SystemFunctions& system, HDEVINFO set,
                                                  SP_DEVINFO_DATA device, DWORD property,
                                                  DWORD& type) {
  // The buffer starts at 512 bytes, with one retry at the size the system asks for: a 700-byte
  // property fails once, the buffer is resized to 700, and the second call succeeds.
  std::vector<BYTE> buffer(512);
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD required = 0;
    if (system.SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, buffer.data(),
                                                 static_cast<DWORD>(buffer.size()), &required)) {
      // The answer is trimmed to the reported size, but never grown past the buffer.
      buffer.resize(std::min<std::size_t>(required, buffer.size()));
      return buffer;
    }
    // Any failure other than a too-small buffer, a request no larger than the buffer already is,
    // or one above kMostPropertyBytes gives up at once.
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || required <= buffer.size() ||
        required > kMostPropertyBytes) {
      return std::nullopt;
    }
    buffer.resize(required);
  }
  return std::nullopt;
}

// The first string of a text or multi-string property; empty when missing.
std::wstring TextProperty(const SystemFunctions& system, HDEVINFO set,
                          const SP_DEVINFO_DATA& device, DWORD property) {
  DWORD type = REG_NONE;
  const std::optional<std::vector<BYTE>> value =
      RegistryProperty(system, set, device, property, type);
  // Other property types give an empty string; for a multi-string such as the hardware IDs, only
  // the first one is kept.
  if (!value || (type != REG_SZ && type != REG_MULTI_SZ)) {
    return std::wstring();
  }
  return FirstString(value->data(), value->size());
}

std::optional<DWORD> NumberProperty(const SystemFunctions& system, HDEVINFO set,
                                    const SP_DEVINFO_DATA& device, DWORD property) {
  DWORD type = REG_NONE;
  const std::optional<std::vector<BYTE>> value =
      RegistryProperty(system, set, device, property, type);
  // The number must be a REG_DWORD of exactly four bytes.
  if (!value || type != REG_DWORD || value->size() != sizeof(DWORD)) {
    return std::nullopt;
  }
  DWORD number = 0;
  std::memcpy(&number, value->data(), sizeof number);
  return number;
}

// The interface's path, which names the adapter to the graphics kernel, and
// the device it belongs to.
std::optional<std::wstring> InterfacePath(const SystemFunctions& system, HDEVINFO set,
                                          SP_DEVICE_INTERFACE_DATA& interfaceData,
                                          SP_DEVINFO_DATA& device) {
  DWORD required = 0;
  // This first call has no buffer and is made only to learn the size; its failure is expected.
  system.SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, nullptr, 0, &required, nullptr);
  const std::size_t pathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
  // The size must reach past the fixed header to leave any path at all.
  if (required <= pathOffset || required > kMostPropertyBytes) {
    return std::nullopt;
  }
  // DWORDs keep the structure's alignment.
  std::vector<DWORD> storage((required + sizeof(DWORD) - 1) / sizeof(DWORD));
  // The size is rounded up to whole DWORDs: 13 bytes becomes 4 DWORDs, or 16 bytes.
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
  // cbSize is the structure's own size, not the buffer's.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  // This call also fills `device`, which Find then uses for every other property.
  if (!system.SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, detail, required, nullptr,
                                               &device)) {
    return std::nullopt;
  }
  // The path starts at DevicePath's offset, and the bytes after it are read as text.
  return FirstString(reinterpret_cast<const BYTE*>(storage.data()) + pathOffset,
                     required - pathOffset);
}

std::wstring InstanceId(const SystemFunctions& system, HDEVINFO set, SP_DEVINFO_DATA device) {
  wchar_t id[1024];
  // A failure, including an ID longer than the buffer, gives an empty ID, and Find skips such a
  // device.
  if (!system.SetupDiGetDeviceInstanceIdW(set, &device, id, 1024, nullptr)) {
    return std::wstring();
  }
  return FirstString(id, sizeof id);
}

void CopyText(char (&field)[kAdlTextFieldSize], std::wstring_view text) {
  // The text is converted to the ANSI code page and capped at kAdlTextFieldSize - 1 bytes; the
  // rest of the field is zeroed, so the field always ends in a terminator.
  const std::string narrow = NarrowText(text, CP_ACP, kAdlTextFieldSize - 1);
  std::memcpy(field, narrow.data(), narrow.size());
  std::memset(field + narrow.size(), 0, kAdlTextFieldSize - narrow.size());
}

// Whether the hardware ID names one adapter of the list only: two identical
// cards share it, and their display devices cannot tell them apart by it.
bool OnlyOneHas(const std::vector<WindowsAdapter>& adapters, std::wstring_view hardwareId) {
  // An empty hardware ID never counts as unique.
  return !hardwareId.empty() &&
         std::count_if(adapters.begin(), adapters.end(), [&](const WindowsAdapter& adapter) {
           return SameIgnoringCase(adapter.hardwareId, hardwareId);
         }) == 1;
}

bool Drives(const DisplayDevice& display, const WindowsAdapter& adapter,
            const std::vector<WindowsAdapter>& adapters) {
  // LUIDs decide whenever both sides have one. Otherwise the display's DeviceID must equal the
  // adapter's hardware ID and be unique among the adapters: two identical cards without LUIDs
  // match no display.
  if (display.luid && adapter.luid) {
    return SameLuid(*display.luid, *adapter.luid);
  }
  return SameIgnoringCase(display.id, adapter.hardwareId) &&
         OnlyOneHas(adapters, adapter.hardwareId);
}

void TakeDisplay(WindowsAdapter& adapter, const std::vector<DisplayDevice>& displays,
                 const std::vector<WindowsAdapter>& adapters) {
  // The first display that matches wins; any later display of the same adapter is ignored.
  for (const DisplayDevice& display : displays) {
    if (Drives(display, adapter, adapters)) {
      CopyText(adapter.identity.displayName, display.name);
      // The display's key is used only when VideoKey gave none.
      if (adapter.identity.driverPathExt[0] == '\0') {
        CopyText(adapter.identity.driverPathExt, display.key);
      }
      adapter.identity.osDisplayIndex = DisplayIndexOf(display.name);
      // Active means that an attached desktop display is driven by this adapter; otherwise active
      // stays as built and osDisplayIndex stays -1.
      adapter.active = true;
      return;
    }
  }
}

// The basic render driver, virtual display drivers (ROOT) and the remote
// session's display adapter (SWD) are software, not graphics hardware.
bool IsSoftwareDevice(std::wstring_view instanceId) {
  const std::wstring_view enumerator = EnumeratorOf(instanceId);
  // The enumerator is compared ignoring case.
  return SameIgnoringCase(enumerator, L"ROOT") || SameIgnoringCase(enumerator, L"SWD");
}

// The adapter's video key, the one its first display device names, from
// Plug and Play's record of the device ("Device Parameters", VideoID): the
// same whatever session or desktop the program runs in, where the display
// devices that a service's desktop sees may be none. Empty when the system
// keeps no such value.
std::wstring VideoKey(const SystemFunctions& system, HDEVINFO set, SP_DEVINFO_DATA device) {
  // All three registry functions are needed, and any one missing gives an empty key.
  if (system.SetupDiOpenDevRegKey == nullptr || system.RegQueryValueExW == nullptr ||
      system.RegCloseKey == nullptr) {
    return std::wstring();
  }
  const HKEY key =
      system.SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
  // Both an invalid handle and a null one are treated as no key.
  if (key == INVALID_HANDLE_VALUE || key == nullptr) {
    return std::wstring();
  }
  // id holds 64 wide characters; size goes in and comes back in bytes, and an answer larger than
  // the buffer is refused.
  wchar_t id[64] = {};
  DWORD type = REG_NONE;
  DWORD size = sizeof id;
  const LSTATUS status =
      system.RegQueryValueExW(key, L"VideoID", nullptr, &type, reinterpret_cast<BYTE*>(id), &size);
  system.RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ || size > sizeof id) {
    return std::wstring();
  }
  const std::wstring videoId = FirstString(id, size);
  // A VideoID of V becomes kVideoKeyFolder + V + "\0000"; an empty VideoID gives an empty key.
  return videoId.empty() ? std::wstring() : std::wstring(kVideoKeyFolder) + videoId + L"\\0000";
}

WindowsAdapter Describe(const SystemFunctions& system, HDEVINFO set, const SP_DEVINFO_DATA& device,
                        std::wstring_view instanceId) {
  WindowsAdapter adapter;
  adapter.device = device;
  // The enumerator decides whether the device is on PCI, case ignored.
  adapter.onPci = SameIgnoringCase(EnumeratorOf(instanceId), L"PCI");
  AdapterInfoRecord& record = adapter.identity;
  adapter.hardwareId = TextProperty(system, set, device, SPDRP_HARDWAREID);
  const std::wstring& hardwareId = adapter.hardwareId;
  // Off PCI, Plug and Play's bus number and address mean something else.
  const DWORD bus =
      adapter.onPci ? NumberProperty(system, set, device, SPDRP_BUSNUMBER).value_or(0) : 0;
  const DWORD address =
      adapter.onPci ? NumberProperty(system, set, device, SPDRP_ADDRESS).value_or(0) : 0;
  // record.size is the record structure's own size.
  record.size = sizeof(AdapterInfoRecord);
  record.busNumber = static_cast<std::int32_t>(bus);
  // On PCI the address has the device in its high 16 bits and the function in its low 16:
  // 0x00020001 gives device 2, function 1.
  record.deviceNumber = static_cast<std::int32_t>(address >> 16);
  record.functionNumber = static_cast<std::int32_t>(address & 0xFFFF);
  // With no vendor ID in the hardware ID, 0 is used.
  record.vendorId = static_cast<std::int32_t>(VendorIdOf(hardwareId).value_or(0));
  // The friendly name comes first, then the device description if the friendly name is empty.
  std::wstring name = TextProperty(system, set, device, SPDRP_FRIENDLYNAME);
  if (name.empty()) {
    name = TextProperty(system, set, device, SPDRP_DEVICEDESC);
  }
  CopyText(record.adapterName, name);
  const std::wstring driverKey = TextProperty(system, set, device, SPDRP_DRIVER);
  CopyText(record.driverPath,
           driverKey.empty() ? std::wstring() : std::wstring(kClassKeyFolder) + driverKey);
  CopyText(record.driverPathExt, VideoKey(system, set, device));
  CopyText(record.pnpString, PnpStringOf(hardwareId));
  CopyText(record.udid, UdidOf(instanceId));
  record.present = 1;
  record.exist = 1;
  // -1 means no display yet; TakeDisplay sets it from the display's name.
  record.osDisplayIndex = -1;
  // The ID is bus << 8 | device << 3 | function: bus 1, device 0, function 0 gives 256, and bus 0,
  // device 2, function 1 gives 17.
  adapter.adapterId = static_cast<std::int32_t>(
      bus << 8 | static_cast<std::uint32_t>(record.deviceNumber) << 3 | (address & 0xFFFF));
  return adapter;
}

void OpenWithKernel(const SystemFunctions& system, const std::wstring& interfacePath,
                    WindowsAdapter& adapter) {
  if (system.D3DKMTOpenAdapterFromDeviceName == nullptr) {
    return;
  }
  // On failure, kmtAdapter and luid stay as Describe left them.
  KmtOpenAdapterFromDeviceName open{};
  open.deviceName = interfacePath.c_str();
  if (system.D3DKMTOpenAdapterFromDeviceName(&open) != 0) {
    return;
  }
  // The handle is kept even when the LUID is zero, and Release closes it.
  adapter.kmtAdapter = open.adapter;
  adapter.luid = KnownLuid(open.adapterLuid);
}

bool ByLocation(const WindowsAdapter& left, const WindowsAdapter& right) {
  const auto key = [](const WindowsAdapter& adapter) {
    // The numbers are compared as unsigned values, in the order bus, device, function.
    return std::make_tuple(static_cast<std::uint32_t>(adapter.identity.busNumber),
                           static_cast<std::uint32_t>(adapter.identity.deviceNumber),
                           static_cast<std::uint32_t>(adapter.identity.functionNumber));
  };
  return key(left) < key(right);
}

bool HasPlugAndPlay(const SystemFunctions& system) {
  // Only the calls that enumeration needs are checked here; the property and registry-key
  // functions are checked where they are used.
  return system.SetupDiGetClassDevsW != nullptr && system.SetupDiEnumDeviceInterfaces != nullptr &&
         system.SetupDiGetDeviceInterfaceDetailW != nullptr &&
         system.SetupDiGetDeviceInstanceIdW != nullptr &&
         system.SetupDiGetDeviceRegistryPropertyW != nullptr &&
         system.SetupDiDestroyDeviceInfoList != nullptr;
}

}  // namespace

void AdapterList::Find(const SystemFunctions& system) {
  // Release runs first, so a second Find closes the earlier handles and set. system_ is set before
  // any early return, so Release and PowerOf have the table afterwards.
  Release();
  system_ = &system;
  if (!HasPlugAndPlay(system)) {
    return;
  }
  set_ = system.SetupDiGetClassDevsW(&kDisplayAdapterInterface, nullptr, nullptr,
                                     DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  // A null answer is stored as INVALID_HANDLE_VALUE, so Release and the checks that follow test a
  // single value.
  if (set_ == INVALID_HANDLE_VALUE || set_ == nullptr) {
    set_ = INVALID_HANDLE_VALUE;
    return;
  }
  // The display devices are read once, before the adapters.
  const std::vector<DisplayDevice> displays = AttachedDisplays(system);
  for (DWORD index = 0; index < kMostInterfaces; ++index) {
    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = sizeof interfaceData;
    if (!system.SetupDiEnumDeviceInterfaces(set_, nullptr, &kDisplayAdapterInterface, index,
                                            &interfaceData)) {
      break;
    }
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    // Besides the path, this also fills `device`.
    const std::optional<std::wstring> path = InterfacePath(system, set_, interfaceData, device);
    if (!path) {
      continue;
    }
    const std::wstring instanceId = InstanceId(system, set_, device);
    // Devices without an instance ID, and software devices, are skipped before they are opened
    // with the kernel.
    if (instanceId.empty() || IsSoftwareDevice(instanceId)) {
      continue;
    }
    adapters_.push_back(Describe(system, set_, device, instanceId));
    // The kernel handle goes on the adapter just appended, so Release can close it.
    OpenWithKernel(system, *path, adapters_.back());
  }
  // PCI adapters move to the front while keeping their enumeration order; only that part is then
  // sorted, and the others stay in enumeration order.
  const auto others =
      std::stable_partition(adapters_.begin(), adapters_.end(),
                            [](const WindowsAdapter& adapter) { return adapter.onPci; });
  std::stable_sort(adapters_.begin(), others, ByLocation);
  // Displays are matched after sorting, against the full list, so the hardware-ID uniqueness test
  // sees every adapter.
  for (WindowsAdapter& adapter : adapters_) {
    TakeDisplay(adapter, displays, adapters_);
  }
}

void AdapterList::Release() {
  // Each handle opened by Find is closed before the list is cleared.
  for (const WindowsAdapter& adapter : adapters_) {
    if (adapter.kmtAdapter) {
      CloseWithKernel(*system_, *adapter.kmtAdapter);
    }
  }
  adapters_.clear();
  if (set_ != INVALID_HANDLE_VALUE) {
    system_->SetupDiDestroyDeviceInfoList(set_);
    set_ = INVALID_HANDLE_VALUE;
  }
}

AdapterList::Power AdapterList::PowerOf(const WindowsAdapter& adapter) const {
  // With no way to ask, the adapter is taken as awake.
  if (system_ == nullptr || system_->SetupDiGetDevicePropertyW == nullptr) {
    return Power::kAwake;
  }
  CM_POWER_DATA data{};
  DEVPROPTYPE type = 0;
  DWORD size = 0;
  // The call takes a non-const pointer, so the stored device is copied.
  SP_DEVINFO_DATA device = adapter.device;
  if (!system_->SetupDiGetDevicePropertyW(set_, &device, &kDevicePowerData, &type,
                                          reinterpret_cast<BYTE*>(&data), sizeof data, &size, 0)) {
    // A device with no power data at all is taken as awake; any other failure gives unknown.
    return GetLastError() == ERROR_NOT_FOUND ? Power::kAwake : Power::kUnknown;
  }
  // The answer must be binary and long enough to reach PD_MostRecentPowerState.
  if (type != kDevicePropertyBinary || size < offsetof(CM_POWER_DATA, PD_MostRecentPowerState) +
                                                  sizeof data.PD_MostRecentPowerState) {
    return Power::kUnknown;
  }
  // D0 is awake and D1 to D3 are asleep; any other value, such as an unspecified state, is
  // unknown.
  switch (data.PD_MostRecentPowerState) {
    case PowerDeviceD0:
      return Power::kAwake;
    case PowerDeviceD1:
    case PowerDeviceD2:
    case PowerDeviceD3:
      return Power::kAsleep;
    default:
      return Power::kUnknown;
  }
}

// Any nonzero kernel status gives nothing.
std::optional<UINT> QueryAdapterType(const SystemFunctions& system, KmtHandle adapter) {
  if (system.D3DKMTQueryAdapterInfo == nullptr) {
    return std::nullopt;
  }
  UINT flags = 0;
  const KmtQueryAdapterInfo query{adapter, kKmtQueryAdapterType, &flags, sizeof flags};
  return system.D3DKMTQueryAdapterInfo(&query) == 0 ? std::optional<UINT>(flags) : std::nullopt;
}

// The answer is in tenths of a degree Celsius, so 453 is 45.3 °C; a driver that reports none
// answers 0, which is returned as is.
std::optional<ULONG> QueryTemperatureTenths(const SystemFunctions& system, KmtHandle adapter) {
  if (system.D3DKMTQueryAdapterInfo == nullptr) {
    return std::nullopt;
  }
  KmtAdapterPerfData data{};
  const KmtQueryAdapterInfo query{adapter, kKmtQueryAdapterPerfData, &data, sizeof data};
  return system.D3DKMTQueryAdapterInfo(&query) == 0 ? std::optional<ULONG>(data.temperature)
                                                    : std::nullopt;
}

}  // namespace windows
