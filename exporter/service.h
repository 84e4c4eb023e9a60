#ifndef GPUTRACE_EXPORTER_SERVICE_H
#define GPUTRACE_EXPORTER_SERVICE_H

/// The exporter as a Windows service named "gputrace-exporter".
/// `install` registers the program where it is, with the flags given after
/// the verb: started with the system (automatic start), as the local system
/// account, restarted after a failure; it does not start it. `uninstall`
/// stops the service and removes it. Both need an elevated console and say
/// so, on one line, when they do not have one. Elsewhere the system's own
/// service manager runs the exporter, and the verbs are refused. One file
/// per system.

#include "exporter/exporter_options.h"

/// The service's name, as `sc` and `net` take it.
constexpr char kServiceName[] = "gputrace-exporter";

/// What `install` and `uninstall` end with, so that a script need not read
/// their text: done; failed (not elevated, or the system refused); a flag
/// that the service could not run with (or a system without these verbs);
/// `install` of a service that is there already, `uninstall` of one that is
/// not. Every status but kDone comes with one line on standard error.
enum VerbStatus { kVerbDone = 0, kVerbFailed = 1, kVerbBadCommandLine = 2, kVerbNothingToDo = 3 };

/// Why a start of the service failed, as `sc query` shows it
/// (SERVICE_EXIT_CODE, with WIN32_EXIT_CODE 1066); the event log says the
/// same in words.
enum ServiceExitCode {
  kServiceFailed = 1,
  kServiceBadCommandLine = 2,
  kServicePortInUse = 10,
  kServiceAccessDenied = 11,
  kServiceCannotServeHttp = 12,
  kServiceFolderMissing = 13,
  kServiceFolderNotWritable = 14,
};

/// Runs `options.verb` (not kNone). Returns a VerbStatus.
int RunServiceVerb(const ExporterOptions& options);

#endif  // GPUTRACE_EXPORTER_SERVICE_H
