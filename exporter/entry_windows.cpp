#include <cwchar>

#include "exporter/exporter.h"
#include "exporter/reader_protocol.h"
#include "exporter/service_windows.h"
#include "exporter/windows_text.h"

// The wide-character entry point: a folder's name may hold any character,
// and reaches the exporter as UTF-8. Started by the Service Control Manager,
// the program is its service; otherwise a console program.
int wmain(int argc, wchar_t* argv[]) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    arguments.push_back(Utf8Text(argv[i], static_cast<int>(std::wcslen(argv[i]))));
  }
  int status = 0;
  // The reader, started by the exporter (a service's too), is never one.
  const bool reader = arguments.size() == 1 && arguments[0] == kReaderArgument;
  if (!reader && RunAsServiceWhenStartedAsOne(arguments, SystemPlatform(), status)) {
    return status;
  }
  return RunExporter(arguments, SystemPlatform());
}
