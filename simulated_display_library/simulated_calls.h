#ifndef GPUTRACE_SIMULATED_DISPLAY_LIBRARY_SIMULATED_CALLS_H
#define GPUTRACE_SIMULATED_DISPLAY_LIBRARY_SIMULATED_CALLS_H

/// The behaviour behind the seven exported entry points, as plain C++
/// functions over the library's single process-wide state. The exports only
/// add the journal line; unit tests call these directly.
///
/// Every call before a successful Create returns kStatusNotInitialised; a null
/// pointer or a position outside 0 .. count-1 returns kStatusBadArgument. A
/// failing call writes nothing unless its scenario says otherwise. A call the
/// scenario makes crash (see scenario.h) passes these checks, then crashes the
/// process instead of answering.

#include <cstdint>
#include <optional>

#include "display_library/display_library.h"
#include "scenario.h"

namespace simulated {

/// The scenario named by the environment variable GPUTRACE_SIM_SCENARIO, or
/// DefaultScenario() when it is unset or empty. When the file is unreadable
/// or malformed, writes one line starting "simulated display library: " to
/// standard error and returns nothing.
std::optional<Scenario> ConfiguredScenario();

/// Initialises the library with `scenario` (nothing: status kStatusFailure).
/// Returns the scenario's create status when that is not 0. Obtains the
/// drifting temperature state through `allocate`, which must return a block
/// aligned for any type or null (then kStatusFailure). The block stays the
/// program's: the library never frees it and stops using it at Destroy.
/// A repeated Create starts afresh.
std::int32_t Create(AdlAllocateCallback allocate, const std::optional<Scenario>& scenario);

/// Ends the initialised state.
std::int32_t Destroy();

/// The scenario's count, unless the scenario makes the query fail.
std::int32_t NumberOfAdapters(std::int32_t* count);

/// Writes min(count, tableBytes / sizeof(AdapterInfoRecord)) whole records to
/// `table` (unconfigured positions as all-zero records) and never touches any
/// byte past `tableBytes`, unless the scenario makes the query fail. A
/// negative `tableBytes` is a bad argument.
std::int32_t AdapterInfo(AdapterInfoRecord* table, std::int32_t tableBytes);

/// The adapter's ID, or its scripted failure.
std::int32_t AdapterId(std::int32_t position, std::int32_t* adapterId);

/// The adapter's active flag, or its scripted failure.
std::int32_t AdapterActive(std::int32_t position, std::int32_t* active);

/// The next reading of the adapter: its scripted sequence if it has one, the
/// drifting model for built-in adapters 0 and 1, otherwise a constant 0. Any
/// sensor number is accepted.
std::int32_t Temperature(std::int32_t position, TemperatureRecord* reading);

/// What a status that `entryPoint` (an export name) returned means, for
/// the program's line on an early stop: why the last Create failed (an
/// unreadable scenario, the scenario's create.status, no memory), a status
/// the scenario scripts for that entry point, a call before a successful
/// Create, a bad argument; null for any other status, for 0 and for an
/// unknown entry point. Static text; allocates nothing.
const char* StatusMeaning(const char* entryPoint, std::int32_t status) noexcept;

}  // namespace simulated

#endif  // GPUTRACE_SIMULATED_DISPLAY_LIBRARY_SIMULATED_CALLS_H
