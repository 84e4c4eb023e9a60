#ifndef GPUTRACE_WINDOWS_DISPLAY_LIBRARY_WINDOWS_ADAPTERS_H
#define GPUTRACE_WINDOWS_DISPLAY_LIBRARY_WINDOWS_ADAPTERS_H

/// The machine's graphics adapters as Windows lists them: Plug and Play's
/// present display-adapter interfaces, the display devices attached to the
/// desktop, each device's power data, and the graphics kernel's queries.
/// Everything that does not change while the program runs is taken once;
/// per reading only the power data and the kernel's answer are asked.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "display_library/display_library.h"
#include "system_functions.h"

namespace windows {

/// One display adapter: hardware on any bus.
struct WindowsAdapter {
  /// Every field of the information record except adapterIndex.
  AdapterInfoRecord identity{};
  std::int32_t adapterId = 0;
  /// A display device of the adapter is attached to the desktop.
  bool active = false;
  /// The device in the list's device information set, for its power data.
  SP_DEVINFO_DATA device{};
  /// The graphics kernel's handle; nothing when it could not be opened.
  std::optional<KmtHandle> kmtAdapter;
  /// Enumerated by PCI: only then are its bus, device and function PCI's.
  bool onPci = false;
  /// Its first hardware ID, which a display device reports as its DeviceID.
  std::wstring hardwareId;
  /// The graphics kernel's locally unique ID for it; nothing when the open
  /// failed or gave 0, which no adapter has.
  std::optional<LUID> luid;
};

/// Every present display-adapter interface whose device instance ID can be
/// read, except software devices (enumerator "ROOT" or "SWD": the basic
/// render driver, virtual display drivers, the remote session's adapter):
/// first the PCI ones in ascending bus, device and function number (0
/// where the system gives none; the system's order among equals), then the
/// others (ACPI, VMBus, USB, ...) in the system's order. Each is opened with
/// the graphics kernel. A display device belongs to an adapter when the
/// kernel gives both the same LUID; where it gives either none, when its
/// DeviceID is the adapter's first hardware ID and no other listed adapter
/// has that ID. Owns the device information set and the kernel's handles:
/// Release gives them back.
class AdapterList {
 public:
  AdapterList() = default;
  AdapterList(const AdapterList&) = delete;
  AdapterList& operator=(const AdapterList&) = delete;
  ~AdapterList() { Release(); }

  /// Takes the list from `system`, whose functions must outlive it. A
  /// function the system lacks leaves the list empty (Plug and Play,
  /// display devices) or the adapters unopened (the graphics kernel).
  void Find(const SystemFunctions& system);

  /// Closes every adapter and the device information set; the list is empty
  /// afterwards.
  void Release();

  std::vector<WindowsAdapter>& Adapters() { return adapters_; }

  /// What the adapter's Plug and Play power data says of its power state.
  enum class Power { kAwake, kAsleep, kUnknown };
  /// kAwake for D0 or when the device has no power data, kAsleep for D1 to
  /// D3, kUnknown for any other state or an answer that is not power data.
  Power PowerOf(const WindowsAdapter& adapter) const;

 private:
  const SystemFunctions* system_ = nullptr;
  HDEVINFO set_ = INVALID_HANDLE_VALUE;
  std::vector<WindowsAdapter> adapters_;
};

/// The adapter's type flags (kKmtQueryAdapterType); nothing when the query
/// fails or the system lacks it.
std::optional<UINT> QueryAdapterType(const SystemFunctions& system, KmtHandle adapter);

/// The adapter's temperature in tenths of a degree from its performance
/// data (kKmtQueryAdapterPerfData); nothing when the query fails or the
/// system lacks it.
std::optional<ULONG> QueryTemperatureTenths(const SystemFunctions& system, KmtHandle adapter);

}  // namespace windows

#endif  // GPUTRACE_WINDOWS_DISPLAY_LIBRARY_WINDOWS_ADAPTERS_H
