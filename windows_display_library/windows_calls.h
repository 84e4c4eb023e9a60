#ifndef GPUTRACE_WINDOWS_DISPLAY_LIBRARY_WINDOWS_CALLS_H
#define GPUTRACE_WINDOWS_DISPLAY_LIBRARY_WINDOWS_CALLS_H

/// The behaviour behind the exported entry points, as plain C++ functions
/// over the library's single process-wide state. The exports only forward;
/// unit tests call these directly with a scripted table of system functions.
///
/// Create decides, once per Create, who answers: the vendor's display
/// library from the system folder when there is one (see vendor_library.h),
/// to which every call then hands over unchanged; else Windows itself (see
/// windows_adapters.h). The statuses below are those of the second case; a
/// failing call writes nothing. Positions run from 0 to count-1 in the
/// list's order: the PCI adapters by bus, device and function number, then
/// those on other buses.

#include <cstdint>

#include "display_library/display_library.h"
#include "system_functions.h"

namespace windows {

constexpr std::int32_t kStatusOk = 0;
/// The call came before a successful Create, or Create ran out of memory.
constexpr std::int32_t kStatusFailure = -1;
/// A position outside the adapter list, or a null pointer.
constexpr std::int32_t kStatusNoSuchAdapter = -2;
/// The adapter reports no temperature: the system lacks the graphics
/// kernel's functions or could not open the adapter, the query failed
/// (drivers before WDDM 2.4), or the driver reports 0.
constexpr std::int32_t kStatusNoSensor = -3;
/// Plug and Play says that the adapter is in D1, D2 or D3; it was not asked.
constexpr std::int32_t kStatusAsleep = -4;
/// The adapter's power data holds no known state or is not power data, or
/// the temperature does not fit the record.
constexpr std::int32_t kStatusUnreadable = -5;

/// The least time between two queries of the discrete adapter of a hybrid
/// pair, which a query may keep from going back to sleep.
constexpr ULONGLONG kHybridQuerySpacingMs = 10000;

/// Starts afresh (as Destroy, then a new list). `self` is this module, never
/// handed over to. When the vendor's library is found its Create answers,
/// with these arguments; else the list is taken from `system`, which must
/// outlive the next Destroy, and the memory callback is not used.
std::int32_t Create(const SystemFunctions& system, HMODULE self, AdlAllocateCallback allocate,
                    std::int32_t connectedAdaptersOnly);

/// Calls the vendor's Destroy and frees its library, or closes every
/// adapter and forgets the list.
std::int32_t Destroy();

/// The number of adapters found at Create.
std::int32_t NumberOfAdapters(std::int32_t* count);

/// Writes min(count, tableBytes / sizeof(AdapterInfoRecord)) whole records
/// and nothing past them. A null table or negative size is a bad argument.
std::int32_t AdapterInfo(AdapterInfoRecord* table, std::int32_t tableBytes);

/// (bus << 8) | (device << 3) | function; 0 for an adapter that is not on
/// PCI.
std::int32_t AdapterId(std::int32_t position, std::int32_t* adapterId);

/// 1 when a display device of the adapter is attached to the desktop.
std::int32_t AdapterActive(std::int32_t position, std::int32_t* active);

/// The adapter's temperature in thousandths of a degree. Before any query
/// the adapter's Plug and Play power data is read: only D0 (or no power
/// data) lets the graphics kernel be asked. The adapter type is asked at the
/// first such query; the discrete adapter of a hybrid pair is then asked at
/// most once per kHybridQuerySpacingMs, and a call in between answers what
/// the last query gave. Windows has one temperature per adapter: `sensor`
/// only matters to the vendor's library. The record's size is left as it is.
std::int32_t Temperature(std::int32_t position, std::int32_t sensor, TemperatureRecord* reading);

/// What a status of `entryPoint` means, for the program's line on an early
/// stop: static text, or null when the vendor's library answers (its
/// statuses are its own) or the status has no meaning of this module's.
const char* StatusMeaning(const char* entryPoint, std::int32_t status);

}  // namespace windows

#endif  // GPUTRACE_WINDOWS_DISPLAY_LIBRARY_WINDOWS_CALLS_H
