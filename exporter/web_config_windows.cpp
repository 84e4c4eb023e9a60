// The web configuration's system parts on Windows: TLS is not served here
// yet (the system's HTTP server takes its certificates from the system's
// store, not from files), and a file's status from its attributes.

#include <windows.h>

#include "exporter/web_config.h"
#include "exporter/windows_text.h"

const char kPathSeparators[] = "/\\";

std::string CheckTlsServerConfig(const WebConfig&) {
  return "TLS on Windows is not there yet: serve plain HTTP (without tls_server_config)";
}

std::string FileStatus(const std::string& path) {
  if (path.empty()) {
    return "none";
  }
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(WideText(path).c_str(), GetFileExInfoStandard, &data)) {
    return "unseen: " + SystemErrorText(GetLastError());
  }
  auto number = [](DWORD high, DWORD low) {
    return std::to_string((static_cast<unsigned long long>(high) << 32) | low);
  };
  return number(data.nFileSizeHigh, data.nFileSizeLow) + ":" +
         number(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime) + ":" +
         number(data.ftCreationTime.dwHighDateTime, data.ftCreationTime.dwLowDateTime);
}
