// The service verbs where the system's own service manager runs the
// exporter: refused.

#include <cstdio>

#include "exporter/service.h"
#include "exporter/service_events.h"

int RunServiceVerb(const ExporterOptions&) {
  std::fputs(
      "gputrace-exporter: install and uninstall register a Windows service; here the system's "
      "own service manager runs the exporter\n",
      stderr);
  return 2;
}

// The reader says the same on standard error, which the system's service
// manager keeps in its journal.
void ReportLibraryEvent(LibraryEvent, const std::string&) {}
