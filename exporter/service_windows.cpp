// gputrace-exporter as a Windows service: the Service Control Manager's
// protocol, its event log entries, and the install and uninstall verbs.

#include "exporter/service_windows.h"

#include <windows.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "exporter/event_log_windows.h"
#include "exporter/event_messages.h"
#include "exporter/exporter.h"
#include "exporter/service.h"
#include "exporter/service_command_line.h"
#include "exporter/service_events.h"
#include "exporter/stop_request.h"
#include "exporter/textfile.h"
#include "exporter/windows_text.h"

namespace {

const std::wstring& ServiceName() {
  static const std::wstring name = WideText(kServiceName);
  return name;
}

void SayError(const std::string& sentence) {
  std::fprintf(stderr, "gputrace-exporter: %s\n", sentence.c_str());
}

// ---- Running as the service ------------------------------------------

// What the service's threads share: the dispatcher calls ServiceMain on a
// thread of its own, and the control handler on the dispatcher's thread.
struct ServiceRun {
  const std::vector<std::string>* arguments = nullptr;
  Platform* platform = nullptr;
  int status = 0;
  // Why the start failed, once known; 0 while it has not.
  int exitCode = 0;
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::mutex mutex;
  SERVICE_STATUS reported{};
};

ServiceRun& Run() {
  static ServiceRun run;
  return run;
}

void Report(DWORD state, DWORD waitHint = 0, int exitStatus = 0) {
  ServiceRun& run = Run();
  const std::lock_guard<std::mutex> lock(run.mutex);
  SERVICE_STATUS& status = run.reported;
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = exitStatus == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = static_cast<DWORD>(exitStatus);
  status.dwWaitHint = waitHint;
  status.dwCheckPoint =
      state == SERVICE_STOP_PENDING || state == SERVICE_START_PENDING ? status.dwCheckPoint + 1 : 0;
  SetServiceStatus(run.handle, &status);
}

// A stop or a shut-down is asked of the exporter the way a console's
// Ctrl+C asks it; the exporter stops its server and removes its textfile
// within the time said here, then ServiceMain reports the service stopped.
DWORD WINAPI OnServiceControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      constexpr DWORD kStopTime = 10000;
      Report(SERVICE_STOP_PENDING, kStopTime);
      RequestStop();
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

std::string HttpUrl(const ListenAddress& address) {
  return "http://" + (address.host.empty() ? std::string("+") : address.host) + ":" +
         std::to_string(address.port) + "/";
}

// The account the service runs as, for the address reservation's line.
std::string AccountName() {
  wchar_t name[257];
  DWORD length = 257;
  return GetUserNameW(name, &length) && length > 0 ? Utf8Text(name, static_cast<int>(length - 1))
                                                   : std::string("DOMAIN\\user");
}

// What the run tells the service: RUNNING once it serves, and each event
// in the log, with the exit code that a failed start ends with.
class ServiceEventsToLog : public ServeEvents {
 public:
  void Serving(const ExporterOptions& options) override {
    Report(SERVICE_RUNNING);
    const std::string interval = std::to_string(options.textfileInterval);
    if (options.listen && options.textfileDirectory) {
      WriteEvent(MSG_SERVING_HTTP_AND_TEXTFILE,
                 {HttpUrl(*options.listen) + "metrics", *options.textfileDirectory, interval});
    } else if (options.listen) {
      WriteEvent(MSG_SERVING_HTTP, {HttpUrl(*options.listen) + "metrics"});
    } else {
      WriteEvent(MSG_WRITING_TEXTFILE, {*options.textfileDirectory, interval});
    }
  }

  void BadCommandLine(const std::string& error) override {
    Run().exitCode = kServiceBadCommandLine;
    WriteEvent(MSG_BAD_COMMAND_LINE, {error});
  }

  // The server's reason says, in its own words, a port in use or a missing
  // reservation; every other refusal is told with the system's text alone.
  void CannotServeHttp(const ListenAddress& address, const std::string& reason) override {
    const std::string url = HttpUrl(address);
    if (reason.find("(the port is in use)") != std::string::npos) {
      Run().exitCode = kServicePortInUse;
      WriteEvent(MSG_PORT_IN_USE, {url, reason});
    } else if (reason.find("netsh http add urlacl") != std::string::npos) {
      Run().exitCode = kServiceAccessDenied;
      WriteEvent(MSG_ACCESS_DENIED, {url, url, AccountName(), reason});
    } else {
      Run().exitCode = kServiceCannotServeHttp;
      WriteEvent(MSG_CANNOT_SERVE_HTTP, {url, reason});
    }
  }

  void CannotWriteTextfile(const std::string& folder, const std::string& reason) override {
    const DWORD attributes = GetFileAttributesW(WideText(folder).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      Run().exitCode = kServiceFolderMissing;
      WriteEvent(MSG_FOLDER_MISSING, {folder});
    } else {
      Run().exitCode = kServiceFolderNotWritable;
      WriteEvent(MSG_FOLDER_NOT_WRITABLE, {folder, reason});
    }
  }
};

void WINAPI ServiceMain(DWORD, wchar_t**) {
  ServiceRun& run = Run();
  run.handle = RegisterServiceCtrlHandlerExW(ServiceName().c_str(), OnServiceControl, nullptr);
  if (run.handle == nullptr) {
    run.status = 1;
    return;
  }
  OpenEventLog();
  // Binding the library and taking the address may take a while; RUNNING
  // comes from the run once it serves.
  constexpr DWORD kStartTime = 30000;
  Report(SERVICE_START_PENDING, kStartTime);
  ServiceEventsToLog events;
  run.status = RunExporter(*run.arguments, *run.platform, &events);
  const int exitCode = run.status == 0 ? 0 : run.exitCode != 0 ? run.exitCode : kServiceFailed;
  Report(SERVICE_STOPPED, 0, exitCode);
}

// ---- install and uninstall -------------------------------------------

class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ServiceHandle() {
    if (handle_ != nullptr) {
      CloseServiceHandle(handle_);
    }
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

// One line for a failed call; a plain one when the console is not elevated.
int Refused(const char* verb, const char* call, DWORD error) {
  if (error == ERROR_ACCESS_DENIED) {
    SayError(std::string(verb) + " needs an elevated console (Run as administrator)");
  } else {
    SayError(std::string(verb) + ": " + call + ": " + SystemErrorText(error));
  }
  return 1;
}

std::string ProgramPath() {
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  return Utf8Text(path.c_str(), static_cast<int>(length));
}

// Restarted a minute after each failure; the count of failures starts
// again after a day without one.
bool SetRecovery(SC_HANDLE service) {
  SC_ACTION actions[3];
  for (SC_ACTION& action : actions) {
    action.Type = SC_ACTION_RESTART;
    action.Delay = 60000;
  }
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 86400;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    return false;
  }
  // A failure is also a stop that the exporter reports with a status other
  // than 0 (a port in use, say), not only a process that ends unasked. A
  // system that does not know this setting (Wine) restarts after the
  // latter alone.
  SERVICE_FAILURE_ACTIONS_FLAG alsoOnExit{TRUE};
  return ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &alsoOnExit) != 0 ||
         GetLastError() == ERROR_INVALID_LEVEL;
}

// A folder's full name: the service starts in the system folder, where a
// relative name would lead.
bool IsFullPath(const std::string& path) {
  const bool drive = path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  return drive || path.rfind("\\\\", 0) == 0;
}

// The flags against this machine, as the service will meet them: the same
// checks that a run on the console makes before it serves. Empty when they
// can be used, else the sentence that says why not.
std::string CheckAgainstMachine(const ExporterOptions& options) {
  if (!options.textfileDirectory) {
    return {};
  }
  const std::string& folder = *options.textfileDirectory;
  if (folder.find('"') != std::string::npos) {
    return "--textfile.directory: '" + folder +
           "' holds a quote, which no folder's name has: a backslash just before a closing "
           "quote keeps the quote in the value; leave that backslash out";
  }
  if (!IsFullPath(folder)) {
    return "--textfile.directory: '" + folder +
           "' is not a full path (C:\\...): the service starts in the system folder";
  }
  const std::string reason = Textfile(folder).CheckFolder();
  if (!reason.empty()) {
    return "--textfile.directory: cannot write in " + folder + ": " + reason;
  }
  return {};
}

int Install(const ExporterOptions& options) {
  const std::string wrong = CheckAgainstMachine(options);
  if (!wrong.empty()) {
    SayError("install: " + wrong);
    return kVerbBadCommandLine;
  }
  const std::vector<std::string>& flags = options.serviceFlags;
  const ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (manager.get() == nullptr) {
    return Refused("install", "OpenSCManagerW", GetLastError());
  }
  const std::string commandLine = ServiceCommandLine(ProgramPath(), flags);
  const ServiceHandle service(CreateServiceW(
      manager.get(), ServiceName().c_str(), ServiceName().c_str(), SERVICE_CHANGE_CONFIG | DELETE,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
      WideText(commandLine).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (service.get() == nullptr) {
    const DWORD error = GetLastError();
    if (error == ERROR_SERVICE_EXISTS) {
      SayError(std::string("install: the service ") + kServiceName +
               " is there already: remove it first with gputrace-exporter uninstall");
      return kVerbNothingToDo;
    }
    return Refused("install", "CreateServiceW", error);
  }
  std::wstring about = L"Gives the display library's adapters and temperatures to Prometheus.";
  SERVICE_DESCRIPTIONW description{about.data()};
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description) ||
      !SetRecovery(service.get())) {
    const DWORD error = GetLastError();
    DeleteService(service.get());
    return Refused("install", "ChangeServiceConfig2W", error);
  }
  const std::string noSource = AddEventSource(ProgramPath());
  if (!noSource.empty()) {
    DeleteService(service.get());
    SayError("install: the event source: " + noSource);
    return kVerbFailed;
  }
  std::printf(
      "Installed the service %s, started with the system and restarted after a "
      "failure:\n  %s\nStart it now with: sc start %s\n",
      kServiceName, commandLine.c_str(), kServiceName);
  return 0;
}

// Asks a running service to stop and waits, a bounded time, until it has.
bool StopAndWait(SC_HANDLE service) {
  SERVICE_STATUS status{};
  if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    const DWORD error = GetLastError();
    return error == ERROR_SERVICE_NOT_ACTIVE;
  }
  constexpr int kPolls = 120;
  for (int poll = 0; poll < kPolls; ++poll) {
    if (!QueryServiceStatus(service, &status) || status.dwCurrentState == SERVICE_STOPPED) {
      return true;
    }
    Sleep(250);
  }
  return false;
}

int Uninstall() {
  const ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.get() == nullptr) {
    return Refused("uninstall", "OpenSCManagerW", GetLastError());
  }
  const ServiceHandle service(OpenServiceW(manager.get(), ServiceName().c_str(),
                                           SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (service.get() == nullptr) {
    const DWORD error = GetLastError();
    if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
      SayError(std::string("uninstall: there is no service ") + kServiceName);
      return kVerbNothingToDo;
    }
    return Refused("uninstall", "OpenServiceW", error);
  }
  if (!StopAndWait(service.get())) {
    SayError(std::string("uninstall: the service ") + kServiceName +
             " did not stop; it is removed once it has");
  }
  if (!DeleteService(service.get())) {
    return Refused("uninstall", "DeleteService", GetLastError());
  }
  const std::string sourceLeft = RemoveEventSource();
  if (!sourceLeft.empty()) {
    SayError("uninstall: the event source: " + sourceLeft);
    return kVerbFailed;
  }
  std::printf("Removed the service %s\n", kServiceName);
  return 0;
}

}  // namespace

int RunServiceVerb(const ExporterOptions& options) {
  return options.verb == ServiceVerb::kInstall ? Install(options) : Uninstall();
}

bool RunAsServiceWhenStartedAsOne(const std::vector<std::string>& arguments, Platform& platform,
                                  int& status) {
  ServiceRun& run = Run();
  run.arguments = &arguments;
  run.platform = &platform;
  std::wstring name = ServiceName();
  const SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: started from a console, or
    // by anything but the Service Control Manager.
    return false;
  }
  status = run.status;
  return true;
}
