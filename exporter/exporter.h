#ifndef GPUTRACE_EXPORTER_EXPORTER_H
#define GPUTRACE_EXPORTER_EXPORTER_H

#include <string>
#include <vector>

#include "platform/platform.h"

class ServeEvents;  // exporter/service_events.h

/// The whole exporter, shared by every system's entry point: takes the
/// command line (the arguments after the program's name, UTF-8), binds the
/// display library, and serves HTTP or writes the textfile until a stop is
/// requested, then removes the textfile; or runs `install` or `uninstall`
/// (exporter/service.h). Returns the exit status: 0 after a clean stop,
/// --once, --help, --version or a done verb; 1 when the textfile's folder or
/// the HTTP address cannot be used; a verb's VerbStatus; 2 for a bad
/// command line. `events`, when given (a service's), is told when the
/// exporter serves or why it cannot start.
int RunExporter(const std::vector<std::string>& arguments, Platform& platform,
                ServeEvents* events = nullptr);

#endif  // GPUTRACE_EXPORTER_EXPORTER_H
