#ifndef GPUTRACE_INVENTORY_INVENTORY_H
#define GPUTRACE_INVENTORY_INVENTORY_H

#include <cstdint>
#include <optional>

#include "display_library/display_library.h"
#include "display_library/early_stop.h"
#include "output/trace_output.h"

/// Asks the library how many adapters it enumerates, fetches their
/// information table and writes one block per adapter to the console and
/// the log. Returns adapterCount for the later phases (a negative count is
/// reported as the library gave it and then returned as 0), or nothing when
/// the run must stop: the count could not be obtained (then one line on
/// standard error also names `module` and the count's status, see
/// early_stop.h), or the table for it could not be allocated. The messages
/// are written in either case.
std::optional<std::int32_t> ReportInventory(const AdlEntryPoints& adl, const LibraryModule& module,
                                            TraceOutput& output);

/// Writes one adapter's block: its header, its identifier and activation
/// lines (or their warnings) from the library, and the fifteen lines of its
/// information record. Text fields are printed up to their first NUL and
/// never past their 256-byte area, each control byte in them as "?"
/// (library_text.h).
void ReportAdapter(const AdlEntryPoints& adl, std::int32_t position,
                   const AdapterInfoRecord& record, TraceOutput& output);

#endif  // GPUTRACE_INVENTORY_INVENTORY_H
