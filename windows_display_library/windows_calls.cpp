/*
 * Answers the display library's entry points in one of two ways chosen at Create: it forwards each
 * call unchanged to the vendor's library when one was found, or it answers from an AdapterList
 * taken from Windows. One process-wide LibraryState holds that choice, the system functions, the
 * list and one QueryHistory per listed adapter at the same position. Every entry point tests
 * Vendor() first. On the Windows path the others answer kStatusFailure until Create has set
 * created. Temperature reads the power data first, asks the adapter type once, and spaces out
 * queries of a hybrid pair's discrete adapter, answering the last Reading in between.
 */
#include "windows_calls.h"

#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "vendor_library.h"
#include "windows_adapters.h"

namespace windows {
namespace {

// What the last query of an adapter gave: a status and, when it is 0, the
// temperature in thousandths of a degree.
struct Reading {
  std::int32_t status = kStatusOk;
  std::int32_t milliDegrees = 0;
};

// What is learnt about an adapter while the program runs.
struct QueryHistory {
  // Asked at the first query that finds the adapter awake.
  std::optional<bool> hybridDiscrete;
  std::optional<ULONGLONG> lastQueryMs;
  Reading last;
};

// From Create to Destroy, history has exactly as many entries as list has adapters, so a position
// that AdapterAt accepts also indexes history.
struct LibraryState {
  // Set by Create when the vendor's library answers instead.
  std::optional<VendorLibrary> vendor;
  bool created = false;
  const SystemFunctions* system = nullptr;
  AdapterList list;
  std::vector<QueryHistory> history;
};

LibraryState& State() {
  // Never destroyed: a process that ends without Destroy (gputrace skips it
  // after a failed Create) would otherwise free libraries and close kernel
  // handles when this module is unloaded at exit, under the loader lock and
  // after the system DLLs that do it may be gone. Only Destroy gives back
  // what the state holds; the process's end takes the rest.
  static LibraryState& state = *new LibraryState;
  return state;
}

const AdlEntryPoints* Vendor() {
  const std::optional<VendorLibrary>& vendor = State().vendor;
  return vendor ? &vendor->EntryPoints() : nullptr;
}

// Null before Create, after Destroy, while the vendor answers, or outside 0..count-1: with two
// adapters, both -1 and 2 give null. A negative position is refused before the cast to size_t
// would turn it into a huge one.
WindowsAdapter* AdapterAt(std::int32_t position) {
  std::vector<WindowsAdapter>& adapters = State().list.Adapters();
  if (!State().created || position < 0 || static_cast<std::size_t>(position) >= adapters.size()) {
    return nullptr;
  }
  return &adapters[static_cast<std::size_t>(position)];
}

ULONGLONG NowMs(const SystemFunctions& system) {
  return system.GetTickCount64 != nullptr ? system.GetTickCount64() : GetTickCount();
}

// Tenths become thousandths by multiplying by 100, so 415 gives 41500. No answer, or 0, means no
// sensor. INT32_MAX / 100 is 21474836, so 21474837 tenths would overflow the product and is
// reported unreadable instead.
Reading QueryTemperature(const SystemFunctions& system, KmtHandle adapter) {
  const std::optional<ULONG> tenths = QueryTemperatureTenths(system, adapter);
  if (!tenths || *tenths == 0) {
    return {kStatusNoSensor, 0};
  }
  if (*tenths > static_cast<ULONG>(std::numeric_limits<std::int32_t>::max() / 100)) {
    return {kStatusUnreadable, 0};
  }
  return {kStatusOk, static_cast<std::int32_t>(*tenths) * 100};
}

// Needs hybridDiscrete to be set, as Temperature does just before calling it. Any other adapter is
// always asked. A hybrid's discrete adapter is asked the first time, then only once
// kHybridQuerySpacingMs have passed: after a query at 1000 ms, a call at 10999 is refused and one
// at 11000 passes.
bool MayQuery(const QueryHistory& history, ULONGLONG now) {
  return !*history.hybridDiscrete || !history.lastQueryMs ||
         now - *history.lastQueryMs >= kHybridQuerySpacingMs;
}

}  // namespace

// Calling Destroy first lets a repeated Create give back the previous library or list. When the
// vendor's library is found, its Create's status is the answer and Windows is not asked at all.
std::int32_t Create(const SystemFunctions& system, HMODULE self, AdlAllocateCallback allocate,
                    std::int32_t connectedAdaptersOnly) {
  Destroy();
  LibraryState& state = State();
  state.vendor = FindVendorLibrary(system, self);
  if (const AdlEntryPoints* vendor = Vendor()) {
    return vendor->ADL_Main_Control_Create(allocate, connectedAdaptersOnly);
  }
  state.system = &system;
  state.list.Find(system);
  state.history.assign(state.list.Adapters().size(), QueryHistory());
  state.created = true;
  return kStatusOk;
}

// The vendor's status is returned and its library released. Otherwise kStatusFailure means nothing
// was created, as for a Destroy before Create or a second Destroy.
std::int32_t Destroy() {
  LibraryState& state = State();
  if (const AdlEntryPoints* vendor = Vendor()) {
    const std::int32_t status = vendor->ADL_Main_Control_Destroy();
    state.vendor.reset();
    return status;
  }
  const bool wasCreated = state.created;
  state.created = false;
  state.list.Release();
  state.history.clear();
  return wasCreated ? kStatusOk : kStatusFailure;
}

std::int32_t NumberOfAdapters(std::int32_t* count) {
  if (const AdlEntryPoints* vendor = Vendor()) {
    return vendor->ADL_Adapter_NumberOfAdapters_Get(count);
  }
  if (!State().created) {
    return kStatusFailure;
  }
  if (count == nullptr) {
    return kStatusNoSuchAdapter;
  }
  *count = static_cast<std::int32_t>(State().list.Adapters().size());
  return kStatusOk;
}

std::int32_t AdapterInfo(AdapterInfoRecord* table, std::int32_t tableBytes) {
  if (const AdlEntryPoints* vendor = Vendor()) {
    return vendor->ADL_Adapter_AdapterInfo_Get(table, tableBytes);
  }
  if (!State().created) {
    return kStatusFailure;
  }
  if (table == nullptr || tableBytes < 0) {
    return kStatusNoSuchAdapter;
  }
  // Only whole records are written: at 1572 bytes a record, 3144 bytes take two and 1571 take
  // none, which still answers kStatusOk and leaves the table untouched.
  const std::size_t fits = static_cast<std::size_t>(tableBytes) / sizeof(AdapterInfoRecord);
  const std::vector<WindowsAdapter>& adapters = State().list.Adapters();
  for (std::size_t position = 0; position < fits && position < adapters.size(); ++position) {
    table[position] = adapters[position].identity;
    table[position].adapterIndex = static_cast<std::int32_t>(position);
  }
  return kStatusOk;
}

std::int32_t AdapterId(std::int32_t position, std::int32_t* adapterId) {
  if (const AdlEntryPoints* vendor = Vendor()) {
    return vendor->ADL_Adapter_ID_Get(position, adapterId);
  }
  const WindowsAdapter* adapter = AdapterAt(position);
  if (adapter == nullptr || adapterId == nullptr) {
    return State().created ? kStatusNoSuchAdapter : kStatusFailure;
  }
  *adapterId = adapter->adapterId;
  return kStatusOk;
}

std::int32_t AdapterActive(std::int32_t position, std::int32_t* active) {
  if (const AdlEntryPoints* vendor = Vendor()) {
    return vendor->ADL_Adapter_Active_Get(position, active);
  }
  const WindowsAdapter* adapter = AdapterAt(position);
  if (adapter == nullptr || active == nullptr) {
    return State().created ? kStatusNoSuchAdapter : kStatusFailure;
  }
  *active = adapter->active ? 1 : 0;
  return kStatusOk;
}

std::int32_t Temperature(std::int32_t position, std::int32_t sensor, TemperatureRecord* reading) {
  if (const AdlEntryPoints* vendor = Vendor()) {
    return vendor->ADL_Overdrive5_Temperature_Get(position, sensor, reading);
  }
  const WindowsAdapter* adapter = AdapterAt(position);
  if (adapter == nullptr || reading == nullptr) {
    return State().created ? kStatusNoSuchAdapter : kStatusFailure;
  }
  const SystemFunctions& system = *State().system;
  if (!adapter->kmtAdapter || system.D3DKMTQueryAdapterInfo == nullptr) {
    return kStatusNoSensor;
  }
  // The power data is read on every call, even one that will answer the cached reading, so an
  // adapter that is asleep is never queried.
  switch (State().list.PowerOf(*adapter)) {
    case AdapterList::Power::kAwake:
      break;
    case AdapterList::Power::kAsleep:
      return kStatusAsleep;
    case AdapterList::Power::kUnknown:
      return kStatusUnreadable;
  }
  QueryHistory& history = State().history[static_cast<std::size_t>(position)];
  if (!history.hybridDiscrete) {
    const std::optional<UINT> type = QueryAdapterType(system, *adapter->kmtAdapter);
    // A failed type query counts as not hybrid. It is not repeated, because hybridDiscrete is now
    // set.
    history.hybridDiscrete = type && (*type & kAdapterTypeHybridDiscrete) != 0;
  }
  const ULONGLONG now = NowMs(system);
  if (MayQuery(history, now)) {
    history.last = QueryTemperature(system, *adapter->kmtAdapter);
    // The time is kept even when the query failed, so a hybrid's failing status is also repeated
    // until the spacing has passed.
    history.lastQueryMs = now;
  }
  if (history.last.status != kStatusOk) {
    return history.last.status;
  }
  reading->temperature = history.last.milliDegrees;
  return kStatusOk;
}

const char* StatusMeaning(const char* entryPoint, std::int32_t status) {
  if (Vendor() != nullptr) {
    return nullptr;
  }
  switch (status) {
    case kStatusFailure:
      // kStatusFailure from Create is explained as a lack of memory; from any other entry point,
      // as a call made before Create.
      return entryPoint != nullptr && std::strcmp(entryPoint, kAdlMainControlCreate) == 0
                 ? "there was not enough memory to list the adapters"
                 : "the library was not initialised";
    case kStatusNoSuchAdapter:
      return "no such adapter, or a null pointer";
    case kStatusNoSensor:
      return "the adapter reports no temperature (this needs Windows 10 version 1803 or newer "
             "and a driver that reports one)";
    case kStatusAsleep:
      return "the adapter is asleep and was not woken to be read";
    case kStatusUnreadable:
      return "the adapter's power state or temperature could not be read";
    default:
      return nullptr;
  }
}

}  // namespace windows
