// The Application log's entries, the event source's registration, and the
// display library's events for the reader.

#include "exporter/event_log_windows.h"

#include <windows.h>

#include <atomic>

#include "exporter/event_messages.h"
#include "exporter/service.h"
#include "exporter/service_events.h"
#include "exporter/windows_text.h"

namespace {

constexpr wchar_t kSourceKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\gputrace-exporter";

std::atomic<HANDLE> source{nullptr};

WORD EntryType(unsigned long message) {
  switch (message >> 30) {
    case STATUS_SEVERITY_ERROR:
      return EVENTLOG_ERROR_TYPE;
    case STATUS_SEVERITY_WARNING:
      return EVENTLOG_WARNING_TYPE;
    default:
      return EVENTLOG_INFORMATION_TYPE;
  }
}

std::string Failure(const char* call, LSTATUS status) {
  return std::string(call) + ": " + SystemErrorText(static_cast<DWORD>(status));
}

}  // namespace

void OpenEventLog() {
  if (source.load() == nullptr) {
    source = RegisterEventSourceW(nullptr, WideText(kServiceName).c_str());
  }
}

void WriteEvent(unsigned long message, const std::vector<std::string>& strings) {
  const HANDLE log = source.load();
  if (log == nullptr) {
    return;
  }
  std::vector<std::wstring> wide;
  std::vector<const wchar_t*> pointers;
  for (const std::string& text : strings) {
    wide.push_back(WideText(text));
  }
  for (const std::wstring& text : wide) {
    pointers.push_back(text.c_str());
  }
  ReportEventW(log, EntryType(message), 0, message, nullptr, static_cast<WORD>(pointers.size()), 0,
               pointers.empty() ? nullptr : pointers.data(), nullptr);
}

std::string AddEventSource(const std::string& program) {
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSourceKey, 0, nullptr, 0, KEY_SET_VALUE,
                                   nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    return Failure("RegCreateKeyExW", status);
  }
  const std::wstring file = WideText(program);
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  status = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                          reinterpret_cast<const BYTE*>(file.c_str()),
                          static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  if (status == ERROR_SUCCESS) {
    status = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? std::string() : Failure("RegSetValueExW", status);
}

std::string RemoveEventSource() {
  const LSTATUS status = RegDeleteKeyW(HKEY_LOCAL_MACHINE, kSourceKey);
  return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND
             ? std::string()
             : Failure("RegDeleteKeyW", status);
}

void ReportLibraryEvent(LibraryEvent event, const std::string& detail) {
  switch (event) {
    case LibraryEvent::kCrashed:
      WriteEvent(MSG_LIBRARY_CRASHED, {detail});
      break;
    case LibraryEvent::kHung:
      WriteEvent(MSG_LIBRARY_HUNG, {detail});
      break;
    case LibraryEvent::kUpAgain:
      WriteEvent(MSG_LIBRARY_UP_AGAIN, {});
      break;
  }
}
