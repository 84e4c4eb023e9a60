#ifndef GPUTRACE_INVENTORY_ADAPTER_TABLE_H
#define GPUTRACE_INVENTORY_ADAPTER_TABLE_H

/// The library's list of adapters as gputrace and gputrace-exporter both ask
/// for it: the count, then the information table filled by the library.
/// Nothing here writes a message; the callers say what each answer means.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "display_library/display_library.h"

struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};

/// The information table, one record per adapter position, in a heap block
/// of its own.
using AdapterInfoTable = std::unique_ptr<AdapterInfoRecord[], FreeDeleter>;

/// Asks ADL_Adapter_NumberOfAdapters_Get for the count, written to
/// `adapterCount` (which starts at 0), and returns the call's status.
std::int32_t CountAdapters(const AdlEntryPoints& adl, std::int32_t& adapterCount);

/// Allocates a zeroed table of `adapterCount` records (at least 1) and has
/// ADL_Adapter_AdapterInfo_Get fill it. The library's status is not
/// examined: where it wrote nothing, the records stay zeros and empty texts.
/// Returns null, without calling the library, when no table of that size
/// can be had: its byte count must fit the call's signed 32-bit size, and
/// the heap must supply it.
AdapterInfoTable FetchAdapterInfo(const AdlEntryPoints& adl, std::int32_t adapterCount);

#endif  // GPUTRACE_INVENTORY_ADAPTER_TABLE_H
