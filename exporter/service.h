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

/// Runs `options.verb` (not kNone). Returns the exit status: 0 when done;
/// 1 when refused or failed, with one line on standard error that says why;
/// 2 on a system without these verbs.
int RunServiceVerb(const ExporterOptions& options);

#endif  // GPUTRACE_EXPORTER_SERVICE_H
