#ifndef GPUTRACE_SIMULATED_DISPLAY_LIBRARY_SCENARIO_H
#define GPUTRACE_SIMULATED_DISPLAY_LIBRARY_SCENARIO_H

/// What the simulated display library reports: the built-in machine with two
/// adapters, and the line-based scenario files that override it so tests can
/// stage any answer, failure or malformed record the program must survive.
///
/// A scenario file holds `key = value` lines; blank lines and lines starting
/// with '#' are skipped and whitespace around key and value is trimmed. Keys:
///   create.status = N           status returned by initialisation
///   crash = ENTRY_POINT         the first call of that entry point (any of
///                               the seven, by its exported name) crashes
///   count = N                   adapter count reported (any 32-bit value)
///   count.status = N            the count query fails with N
///   info.status = N             the adapter-information query fails with N
///                               and writes nothing
///   adapter.I.FIELD = value     a record field; FIELD is one of size, index,
///                               udid, bus, device, function, vendor, name,
///                               display, present, exist, driver_path,
///                               driver_path_ext, pnp, os_display_index
///   adapter.I.FIELD.unterminated = TEXT   a text field filled with TEXT
///                               repeated over all 256 bytes, no NUL
///   adapter.I.id = N, adapter.I.id.status = N
///   adapter.I.active = N, adapter.I.active.status = N
///   adapter.I.crash = ENTRY_POINT         the first call of a per-adapter
///                               entry point (ADL_Adapter_ID_Get,
///                               ADL_Adapter_Active_Get or
///                               ADL_Overdrive5_Temperature_Get) about
///                               adapter I crashes
///   adapter.I.temperatures = ENTRY ...    successive readings; the last one
///                               repeats. ENTRY is N (thousandths of a degree),
///                               fail:N, fail:N:t=T:s=S, crash (that
///                               reading crashes), abort (that reading
///                               aborts the process, as a library that
///                               finds itself broken does) or hang (that
///                               reading never returns)
///   adapter.I.temperature.size = N        size written with every reading
/// I runs from 0 to 1000000; numbers are signed 32-bit decimals; text is at
/// most 255 bytes. A call that crashes writes to an unmapped address: an
/// access violation on Windows, SIGSEGV on POSIX; its journal line is never
/// written.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "display_library/display_library.h"

namespace simulated {

/// Status codes the simulated library returns for its own checks.
constexpr std::int32_t kStatusOk = 0;
constexpr std::int32_t kStatusFailure = -1;
constexpr std::int32_t kStatusNotInitialised = -2;
constexpr std::int32_t kStatusBadArgument = -3;

/// Highest adapter number a scenario may configure.
constexpr std::int32_t kMaxAdapterNumber = 1000000;

/// Longest text a scenario may put into a record's text field (the 256th byte
/// is kept for the terminator).
constexpr std::size_t kMaxTextLength = kAdlTextFieldSize - 1;

/// One answer of the temperature query.
struct TemperatureStep {
  /// Status the query returns.
  std::int32_t status = kStatusOk;
  /// Whether the reading's temperature field is written at all.
  bool writesTemperature = true;
  std::int32_t temperature = 0;
  /// Whether this step itself writes the size field (only fail:N:t=T:s=S does;
  /// successful readings write the adapter's configured size instead).
  bool writesSize = false;
  std::int32_t size = 0;
  /// Whether the query crashes instead of answering.
  bool crashes = false;
  /// Whether the query aborts the process instead of answering.
  bool aborts = false;
  /// Whether the query never returns.
  bool hangs = false;
};

/// Everything the library knows about one adapter position.
struct SimulatedAdapter {
  AdapterInfoRecord record{};
  std::int32_t id = 0;
  std::int32_t idStatus = kStatusOk;
  std::int32_t active = 0;
  std::int32_t activeStatus = kStatusOk;
  /// Scripted readings; empty means the adapter's default reading source
  /// (the drifting model for adapters 0 and 1, a constant 0 for the others).
  std::vector<TemperatureStep> temperatures;
  /// Size field written with every successful reading, when set.
  std::optional<std::int32_t> temperatureSize;
  /// The per-adapter entry point whose first call about this adapter crashes;
  /// empty for none.
  std::string crash;
};

/// The whole simulated machine.
struct Scenario {
  std::int32_t createStatus = kStatusOk;
  std::int32_t count = 0;
  std::int32_t countStatus = kStatusOk;
  std::int32_t infoStatus = kStatusOk;
  /// The entry point whose first call crashes; empty for none.
  std::string crash;
  /// Configured adapters by position; positions below the count that are
  /// missing here behave as all-zero adapters. Sparse on purpose: the count
  /// may be huge.
  std::map<std::int32_t, SimulatedAdapter> adapters;
};

/// The built-in machine: two active adapters with complete identity records.
Scenario DefaultScenario();

/// Outcome of reading a scenario.
struct ScenarioParseResult {
  Scenario scenario;
  /// Empty on success, otherwise one line such as
  /// "scenario.txt:3: unknown key 'adapter.0.colour'" or
  /// "cannot open scenario.txt: No such file or directory".
  std::string error;
};

/// Applies the lines of `text` on top of DefaultScenario(). `fileName` only
/// names the source in error messages. Stops at the first malformed line.
ScenarioParseResult ParseScenario(std::istream& text, const std::string& fileName);

/// Reads and parses the scenario file at `path`.
ScenarioParseResult LoadScenarioFile(const std::string& path);

/// The step answering the `callNumber`-th (from 0) temperature query of a
/// scripted adapter: past the end of `steps` the last one repeats. `steps`
/// must not be empty.
const TemperatureStep& ScriptedStep(const std::vector<TemperatureStep>& steps,
                                    std::size_t callNumber);

/// Writes `step` into `reading` as the query would and returns its status.
/// `temperatureSize` is the adapter's configured size for successful readings.
std::int32_t ApplyTemperatureStep(const TemperatureStep& step,
                                  const std::optional<std::int32_t>& temperatureSize,
                                  TemperatureRecord& reading);

}  // namespace simulated

#endif  // GPUTRACE_SIMULATED_DISPLAY_LIBRARY_SCENARIO_H
