#ifndef GPUTRACE_DISPLAY_LIBRARY_EARLY_STOP_H
#define GPUTRACE_DISPLAY_LIBRARY_EARLY_STOP_H

/// The one line on standard error that says why a run stopped early at the
/// display library: no module, a missing entry point, a failed
/// initialisation or adapter count. It comes after the run's own messages,
/// which stay as they are, and starts "gputrace: ". Text from the system or
/// the library is cut to a sane length and its control bytes shown as "?".

#include <cstdint>
#include <string>
#include <vector>

#include "display_library/display_library.h"
#include "output/trace_output.h"

/// The module that answers for the display library, as far as that line
/// needs it.
struct LibraryModule {
  /// The module file's full path as the system reports it.
  std::string path;
  /// The module's GPUTRACE_Status_Meaning: only gputrace's own modules have
  /// it; null for any other.
  GputraceStatusMeaningFn statusMeaning = nullptr;
  /// Where the user's documentation explains early stops
  /// (Platform::EarlyStopHelp()).
  std::string help;
};

/// Neither module name could be loaded: "gputrace: cannot load the display
/// library: FIRST; SECOND (HELP)", each the loader's reason for that name.
void SayNoModuleLoaded(const std::string& firstFailure, const std::string& secondFailure,
                       const std::string& help, TraceOutput& output);

/// The module lacks entry points: "gputrace: PATH: missing entry point NAME
/// (HELP)", every missing name in lookup order, separated by ", ".
void SayEntryPointsMissing(const LibraryModule& module, const std::vector<const char*>& missing,
                           TraceOutput& output);

/// A call whose failure stops the run returned `status`: "gputrace: PATH:
/// ENTRY_POINT: WHAT failed (status N: MEANING)", with the module's own
/// meaning of that status (asked as a library call), or
/// "(status N; HELP)" when the module gives none.
void SayCallFailed(const LibraryModule& module, const char* entryPoint, const char* what,
                   std::int32_t status, TraceOutput& output);

#endif  // GPUTRACE_DISPLAY_LIBRARY_EARLY_STOP_H
