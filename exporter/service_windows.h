#ifndef GPUTRACE_EXPORTER_SERVICE_WINDOWS_H
#define GPUTRACE_EXPORTER_SERVICE_WINDOWS_H

/// How the Windows program starts: as a service when the Service Control
/// Manager started it, on its console otherwise.

#include <string>
#include <vector>

#include "platform/platform.h"

/// When the Service Control Manager started the program: speaks its
/// protocol, runs the exporter with `arguments` (the program's own command
/// line, which holds the flags given at `install`) until the service is
/// stopped or shut down, sets `status` to the exporter's exit status and
/// returns true. Otherwise returns false at once, and the program runs on
/// its console.
bool RunAsServiceWhenStartedAsOne(const std::vector<std::string>& arguments, Platform& platform,
                                  int& status);

#endif  // GPUTRACE_EXPORTER_SERVICE_WINDOWS_H
