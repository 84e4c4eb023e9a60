// Prints what Windows itself says about the machine's display adapters, for
// the end-to-end test of the Windows display library to check the program's
// report against. It asks the system directly (Plug and Play through
// SetupAPI, the display devices through user32, the graphics kernel through
// gdi32's exports) and applies none of the library's rules: one "key=value"
// line per fact, texts in the system's ANSI code page, as the library's
// records hold them.

#include <windows.h>
// windows.h first: setupapi.h builds on its types.
#include <setupapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The device interface class that both SetupDiGetClassDevsW and SetupDiEnumDeviceInterfaces
// enumerate.
const GUID kDisplayAdapterInterface = {
    0x5b45201d, 0xf2f2, 0x4f3b, {0x85, 0xbb, 0x30, 0xff, 0x1f, 0x95, 0x35, 0x99}};

// The graphics kernel's opens, declared here from their public layout.
using KmtHandle = UINT;
// The field order and types must match the kernel's argument layout, since the function reads and
// fills it by position.
struct OpenFromDeviceName {
  const WCHAR* deviceName;
  KmtHandle adapter;
  LUID luid;
};
// deviceName holds at most 31 characters and its terminator, as PrintDisplayLuid copies them.
struct OpenFromDisplayName {
  WCHAR deviceName[32];
  KmtHandle adapter;
  LUID luid;
  UINT sourceId;
};
struct CloseAdapter {
  KmtHandle adapter;
};
using OpenFromDeviceNameFunction = LONG(WINAPI*)(OpenFromDeviceName*);
using OpenFromDisplayNameFunction = LONG(WINAPI*)(OpenFromDisplayName*);
using CloseAdapterFunction = LONG(WINAPI*)(const CloseAdapter*);

// GetModuleHandleW neither loads gdi32 nor keeps it loaded, so if gdi32 is not already in the
// process every lookup yields nullptr and the callers print nothing.
template <typename Function>
Function Gdi32(const char* name) {
  const HMODULE gdi = GetModuleHandleW(L"gdi32.dll");
  return gdi == nullptr
             ? nullptr
             : reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(gdi, name)));
}

// Releases the kernel handle that a successful open returned; it does nothing if the export is
// absent.
void Close(KmtHandle adapter) {
  if (const auto close = Gdi32<CloseAdapterFunction>("D3DKMTCloseAdapter")) {
    const CloseAdapter argument{adapter};
    close(&argument);
  }
}

// "luid=HIGHPART:LOWPART" in hexadecimal, as the kernel gave it.
void PrintLuid(const LUID& luid) {
  // Casting to unsigned prints a negative HighPart as its two's-complement bits. HighPart 0 and
  // LowPart 0x1234 print as "luid=00000000:00001234".
  std::printf("luid=%08lx:%08lx\n", static_cast<unsigned long>(luid.HighPart),
              static_cast<unsigned long>(luid.LowPart));
}

// The open treats status 0 as success; on any other status, or if the export is missing, no luid
// line is printed for this adapter.
void PrintAdapterLuid(const wchar_t* interfacePath) {
  OpenFromDeviceName open{};
  open.deviceName = interfacePath;
  const auto function = Gdi32<OpenFromDeviceNameFunction>("D3DKMTOpenAdapterFromDeviceName");
  if (function != nullptr && function(&open) == 0) {
    PrintLuid(open.luid);
    Close(open.adapter);
  }
}

void PrintDisplayLuid(const wchar_t* name) {
  OpenFromDisplayName open{};
  // Copies at most 31 characters and always terminates the field.
  lstrcpynW(open.deviceName, name, 32);
  const auto function = Gdi32<OpenFromDisplayNameFunction>("D3DKMTOpenAdapterFromGdiDisplayName");
  if (function != nullptr && function(&open) == 0) {
    PrintLuid(open.luid);
    Close(open.adapter);
  }
}

// The first call measures the length including the terminator, and the second converts. For
// example, L"AB" measures 3, and the resize trims the string back to 2.
std::string Narrow(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) {
    return std::string();
  }
  std::string narrow(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, -1, narrow.data(), size, nullptr, nullptr);
  narrow.resize(static_cast<std::size_t>(size) - 1);
  return narrow;
}

void Print(const char* key, const std::string& value) {
  std::printf("%s=%s\n", key, value.c_str());
}

// A text property as the system gives it; a multi-string's first string.
void PrintText(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property, const char* key) {
  // Only (size - 2) characters' worth of bytes are offered, so the last two stay zero. That keeps
  // even a multi-string that fills the buffer terminated, and Narrow stops at the first string's
  // end.
  std::vector<wchar_t> buffer(4096, L'\0');
  if (SetupDiGetDeviceRegistryPropertyW(
          set, device, property, nullptr, reinterpret_cast<BYTE*>(buffer.data()),
          static_cast<DWORD>((buffer.size() - 2) * sizeof(wchar_t)), nullptr)) {
    // An absent or failed property prints no line at all.
    Print(key, Narrow(buffer.data()));
  }
}

// Plug and Play's power data: the most recent power state, or the error
// that says why there is none.
void PrintPowerData(HDEVINFO set, SP_DEVINFO_DATA* device) {
  const DEVPROPKEY powerData = {
      {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 32};
  CM_POWER_DATA data{};
  DEVPROPTYPE type = 0;
  // The returned type is not checked; the bytes are read as CM_POWER_DATA whenever the call
  // succeeds.
  if (SetupDiGetDevicePropertyW(set, device, &powerData, &type, reinterpret_cast<BYTE*>(&data),
                                sizeof data, nullptr, 0)) {
    Print("power_state", std::to_string(data.PD_MostRecentPowerState));
  } else {
    Print("power_data_error", std::to_string(GetLastError()));
  }
}

void PrintNumber(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property, const char* key) {
  DWORD value = 0;
  if (SetupDiGetDeviceRegistryPropertyW(set, device, property, nullptr,
                                        reinterpret_cast<BYTE*>(&value), sizeof value, nullptr)) {
    Print(key, std::to_string(value));
  }
}

// DIGCF_PRESENT limits the list to devices present now. Each adapter prints an "adapter" line
// followed by its keys.
void PrintAdapters() {
  HDEVINFO set = SetupDiGetClassDevsW(&kDisplayAdapterInterface, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) {
    std::printf("error=SetupDiGetClassDevsW %lu\n", GetLastError());
    return;
  }
  SP_DEVICE_INTERFACE_DATA interfaceData{};
  interfaceData.cbSize = sizeof interfaceData;
  // The loop ends at the first index the enumeration refuses.
  for (DWORD index = 0;
       SetupDiEnumDeviceInterfaces(set, nullptr, &kDisplayAdapterInterface, index, &interfaceData);
       ++index) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    std::vector<char> detailBuffer(4096);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detailBuffer.data());
    // cbSize must hold the fixed structure's size, not the buffer's; the path itself fills the
    // rest of the 4096 bytes.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, detail,
                                          static_cast<DWORD>(detailBuffer.size()), nullptr,
                                          &device)) {
      // The detail call also fills device, which every property query below needs.
      continue;
    }
    wchar_t instance[1024] = L"";
    // The result is not checked; on failure the empty initial text prints as "instance=".
    SetupDiGetDeviceInstanceIdW(set, &device, instance, 1024, nullptr);
    std::printf("adapter\n");
    Print("interface", Narrow(detail->DevicePath));
    Print("instance", Narrow(instance));
    PrintText(set, &device, SPDRP_HARDWAREID, "hardware_id");
    PrintText(set, &device, SPDRP_FRIENDLYNAME, "friendly_name");
    PrintText(set, &device, SPDRP_DEVICEDESC, "description");
    PrintText(set, &device, SPDRP_DRIVER, "driver");
    PrintNumber(set, &device, SPDRP_BUSNUMBER, "bus");
    PrintNumber(set, &device, SPDRP_ADDRESS, "address");
    PrintPowerData(set, &device);
    PrintAdapterLuid(detail->DevicePath);
  }
  SetupDiDestroyDeviceInfoList(set);
}

void PrintDisplays() {
  DISPLAY_DEVICEW display{};
  display.cb = sizeof display;
  // Runs until the call refuses an index, printing one "display" record per device.
  for (DWORD index = 0; EnumDisplayDevicesW(nullptr, index, &display, 0); ++index) {
    std::printf("display\n");
    Print("name", Narrow(display.DeviceName));
    Print("id", Narrow(display.DeviceID));
    Print("key", Narrow(display.DeviceKey));
    Print("attached", (display.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) != 0 ? "1" : "0");
    PrintDisplayLuid(display.DeviceName);
    // Set again before the next call, which reads cb as the structure's size.
    display.cb = sizeof display;
  }
}

void PrintGdiFunctions() {
  HMODULE gdi = GetModuleHandleW(L"gdi32.dll");
  for (const char* name : {"D3DKMTOpenAdapterFromDeviceName", "D3DKMTOpenAdapterFromGdiDisplayName",
                           "D3DKMTCloseAdapter", "D3DKMTQueryAdapterInfo"}) {
    // Prints 1 or 0 for each export, so a test can tell a missing export from a failed open when a
    // luid line is absent.
    std::printf("gdi32 %s=%d\n", name, gdi != nullptr && GetProcAddress(gdi, name) != nullptr);
  }
}

}  // namespace

// Prints adapters, then displays, then the exports; problems appear as output lines and the exit
// status is always 0.
int main() {
  PrintAdapters();
  PrintDisplays();
  PrintGdiFunctions();
  return 0;
}
