#include <cstdio>

#include "exporter/service.h"

int RunServiceVerb(const ExporterOptions&) {
  std::fputs(
      "gputrace-exporter: install and uninstall register a Windows service; here the system's "
      "own service manager runs the exporter\n",
      stderr);
  return 2;
}
