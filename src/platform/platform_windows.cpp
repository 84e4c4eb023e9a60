#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console_keys_windows.h"
#include "platform/crash_line.h"
#include "platform/platform.h"

namespace {

// Module names are plain ASCII, so widening each byte is exact.
std::wstring Widen(const char* text) {
  std::wstring wide;
  for (; *text != '\0'; ++text) {
    wide += static_cast<wchar_t>(static_cast<unsigned char>(*text));
  }
  return wide;
}

// Wide text from the system as the console shows narrow text, or in the
// ANSI code page without a console.
std::string Narrow(const wchar_t* text, int length) {
  const UINT consolePage = GetConsoleOutputCP();
  const UINT codePage = consolePage != 0 ? consolePage : CP_ACP;
  const int size = WideCharToMultiByte(codePage, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string narrow(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  if (size > 0) {
    WideCharToMultiByte(codePage, 0, text, length, narrow.data(), size, nullptr, nullptr);
  }
  return narrow;
}

// The system's own text for an error code, without its line end, or the
// number when the system has none. Texts about a file name it as "%1"
// ("%1 is not a valid Win32 application."): `subject` takes its place.
std::string SystemMessage(DWORD code, const std::string& subject) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = length > 0 ? Narrow(text, static_cast<int>(length)) : std::string();
  LocalFree(text);
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  for (std::size_t insert = message.find("%1"); insert != std::string::npos;
       insert = message.find("%1", insert + subject.size())) {
    message.replace(insert, 2, subject);
  }
  return message.empty() ? "error " + std::to_string(code) : message;
}

// The text as a text-mode stream stores it: every "\n" as "\r\n".
void WithCarriageReturns(std::string_view text, std::string& out) {
  out.clear();
  for (const char byte : text) {
    if (byte == '\n') {
      out += '\r';
    }
    out += byte;
  }
}

void WriteWhole(HANDLE destination, const std::string& bytes) {
  const char* next = bytes.data();
  DWORD left = static_cast<DWORD>(bytes.size());
  DWORD written = 0;
  while (left > 0 && WriteFile(destination, next, left, &written, nullptr) && written > 0) {
    next += written;
    left -= written;
  }
}

// Set by the first interrupt: a manual-reset event, so every wait after it
// returns at once too.
HANDLE interruptEvent = nullptr;
volatile LONG interruptCount = 0;

BOOL WINAPI OnConsoleControl(DWORD controlEvent) {
  if (InterlockedIncrement(&interruptCount) > 1) {
    return FALSE;  // the next handler, the system's, ends the process
  }
  SetEvent(interruptEvent);
  if (controlEvent == CTRL_CLOSE_EVENT || controlEvent == CTRL_LOGOFF_EVENT ||
      controlEvent == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process as soon as this handler returns, so it
    // holds the process until the run has written its summary and exits;
    // the system's own grace period still bounds the wait.
    ::Sleep(INFINITE);
  }
  return TRUE;
}

bool InterruptArrived() { return interruptCount > 0; }

// A crash inside a library call is named from the process's last exception
// filter, with nothing that could itself fail on a damaged heap: each call
// just records its entry point and position, and the filter composes the
// line by hand. The log's own buffer is empty at every call, so its handle
// writes after its last line. Standard error gets CR LF too, as its
// text-mode stream writes every other line there.
HANDLE crashLogHandle = INVALID_HANDLE_VALUE;
LPTOP_LEVEL_EXCEPTION_FILTER previousExceptionFilter = nullptr;

void WriteCrashLine(HANDLE destination, const char* line, std::size_t length) {
  DWORD written = 0;
  if (destination != nullptr && destination != INVALID_HANDLE_VALUE) {
    WriteFile(destination, line, static_cast<DWORD>(length), &written, nullptr);
  }
}

// The process ends with the exception's code as its exit status, as an
// unhandled exception would end it, but without the system's crash dialog
// or debugger in between.
LONG WINAPI ReportCrashAndEnd(EXCEPTION_POINTERS* exception) {
  char line[kCrashLineSize];
  const std::size_t length = ComposeCrashLineForCallInProgress(line, "\r\n");
  if (length == 0) {
    return previousExceptionFilter != nullptr ? previousExceptionFilter(exception)
                                              : EXCEPTION_CONTINUE_SEARCH;
  }
  WriteCrashLine(crashLogHandle, line, length);
  WriteCrashLine(GetStdHandle(STD_ERROR_HANDLE), line, length);
  TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

// What the standard system() does, "%COMSPEC% /c command", but a wait that an
// interrupt can cut short: a Ctrl+C that reaches gputrace alone (a signal
// from another process) would leave the interpreter's "pause" waiting.
void RunInterpreterCommand(const std::wstring& command, bool interruptible) {
  wchar_t interpreter[MAX_PATH] = L"cmd.exe";
  const DWORD length = GetEnvironmentVariableW(L"COMSPEC", interpreter, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    lstrcpyW(interpreter, L"cmd.exe");
  }
  std::wstring commandLine = L"\"" + std::wstring(interpreter) + L"\" /c " + command;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return;  // no interpreter: "pause" does not wait and "cls" clears nothing
  }
  CloseHandle(process.hThread);
  const HANDLE waits[2] = {process.hProcess, interruptEvent};
  const DWORD waitCount = interruptible && interruptEvent != nullptr ? 2 : 1;
  if (WaitForMultipleObjects(waitCount, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  CloseHandle(process.hProcess);
}

class WindowsPlatform : public Platform {
 public:
  ModuleHandle LoadModule(const char* moduleName) override {
    const HMODULE module = LoadLibraryW(Widen(moduleName).c_str());
    const DWORD error = GetLastError();
    loadFailure_ =
        module != nullptr ? std::string() : moduleName + (": " + SystemMessage(error, moduleName));
    return module;
  }

  EntryPointAddress FindEntryPoint(ModuleHandle module, const char* name) override {
    return reinterpret_cast<EntryPointAddress>(GetProcAddress(static_cast<HMODULE>(module), name));
  }

  std::string ModuleLoadFailure() override { return loadFailure_; }

  // A path longer than the buffer comes back cut to its size: the buffer
  // grows until the whole path fits, up to the longest path Windows has.
  std::string ModulePath(ModuleHandle module) override {
    constexpr std::size_t kLongestPath = 32768;
    std::wstring path(MAX_PATH, L'\0');
    while (path.size() <= kLongestPath) {
      const DWORD length = GetModuleFileNameW(static_cast<HMODULE>(module), path.data(),
                                              static_cast<DWORD>(path.size()));
      if (length == 0) {
        return std::string();
      }
      if (length < path.size()) {
        return Narrow(path.data(), static_cast<int>(length));
      }
      path.resize(path.size() * 2);
    }
    return std::string();
  }

  const char* EarlyStopHelp() override { return "see \"When it stops early\" in README.txt"; }

  bool KeystrokeWaiting() override { return KeystrokePending(ConsoleInput(), events_); }

  void Sleep(unsigned milliseconds) override {
    WaitForKeystroke(ConsoleInput(), interruptEvent, milliseconds, events_);
  }

  void Pause() override {
    if (!InterruptArrived()) {
      RunInterpreterCommand(L"pause", true);
    }
  }

  void ClearConsole() override { RunInterpreterCommand(L"cls", false); }

  void CatchInterrupts() override {
    if (interruptEvent == nullptr) {
      interruptEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (interruptEvent != nullptr) {
        SetConsoleCtrlHandler(OnConsoleControl, TRUE);
      }
    }
  }

  bool Interrupted() override { return InterruptArrived(); }

  bool StandardOutputIsConsole() override {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
  }

  // The C runtime writes an unbuffered console stream a byte per system
  // call, so each message goes to the console handle directly, with the line
  // ends its text-mode stream would have written. A console whose code page
  // is not the Western one gets the text in UTF-16, which needs no code page:
  // runtimes differ in how they hand console bytes on, so only that is sure.
  void WriteConsoleMessage(std::string_view text) override {
    constexpr UINT kWesternCodePage = 1252;
    const HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!codePageDecided_) {
      codePageDecided_ = true;
      westernConsole_ = GetConsoleOutputCP() == kWesternCodePage;
    }
    WithCarriageReturns(text, consoleBytes_);
    if (westernConsole_) {
      WriteWhole(console, consoleBytes_);
      return;
    }
    const int length = static_cast<int>(consoleBytes_.size());
    consoleWide_.resize(consoleBytes_.size());  // one UTF-16 unit per Western byte
    const int wideLength = MultiByteToWideChar(kWesternCodePage, 0, consoleBytes_.data(), length,
                                               consoleWide_.data(), length);
    DWORD written = 0;
    WriteConsoleW(console, consoleWide_.data(), static_cast<DWORD>(wideLength), &written, nullptr);
  }

  void ReportLibraryCrashes(std::FILE* log) override {
    crashLogHandle = log != nullptr ? reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(log)))
                                    : INVALID_HANDLE_VALUE;
    static bool filterInstalled = false;
    if (!filterInstalled) {
      filterInstalled = true;  // the previous filter kept is the one before gputrace's
      previousExceptionFilter = SetUnhandledExceptionFilter(ReportCrashAndEnd);
    }
  }

  void SetLibraryCallInProgress(const char* entryPoint, std::int32_t position) override {
    RecordLibraryCall(entryPoint, position);
  }

  // The share mode (others may read, nobody else may write) is checked as
  // the file opens, so a second writer is refused with the file untouched.
  // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or junction itself
  // instead of what it leads to; what the name is gets checked before
  // SetEndOfFile empties anything. Neither the handle nor the C runtime's
  // descriptor on it (_O_NOINHERIT) is handed to the interpreters that
  // "pause" and "cls" start: one holding the log would keep it from the next
  // run.
  std::FILE* OpenOwnFile(const char* path, OwnFileRefusal& refusal) override {
    const std::wstring name = WidenAnsi(path);
    HANDLE handle = OpenForWriting(name, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT);
    std::optional<FileIdentity> heldByFilter;
    if (handle != INVALID_HANDLE_VALUE && (heldByFilter = FilteredFileIdentity(handle))) {
      CloseHandle(handle);
      handle = OpenForWriting(name, OPEN_EXISTING, 0);
    }
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      refusal = error == ERROR_SHARING_VIOLATION ? OwnFileRefusal::kInUse : OwnFileRefusal::kSystem;
      errno = ErrnoFor(error);
      return nullptr;
    }
    refusal = TakeOwnFile(handle, heldByFilter);
    const int fd = refusal == OwnFileRefusal::kNone
                       ? _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                                         _O_WRONLY | _O_BINARY | _O_NOINHERIT)
                       : -1;
    if (fd < 0) {
      const int reason = refusal == OwnFileRefusal::kSystem ? ErrnoFor(GetLastError()) : errno;
      CloseHandle(handle);
      errno = reason;
      if (refusal == OwnFileRefusal::kNone) {
        refusal = OwnFileRefusal::kSystem;
      }
      return nullptr;
    }
    std::FILE* file = _fdopen(fd, "wb");
    if (file == nullptr) {
      const int reason = errno;
      _close(fd);
      errno = reason;
      refusal = OwnFileRefusal::kSystem;
    }
    return file;
  }

  static HANDLE OpenForWriting(const std::wstring& name, DWORD disposition, DWORD flags) {
    return CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  }

  // Which file a handle is open on: its volume and its index there.
  struct FileIdentity {
    DWORD volume;
    DWORD indexHigh;
    DWORD indexLow;
    bool operator==(const FileIdentity& other) const {
      return volume == other.volume && indexHigh == other.indexHigh && indexLow == other.indexLow;
    }
  };

  static FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& information) {
    return {information.dwVolumeSerialNumber, information.nFileIndexHigh,
            information.nFileIndexLow};
  }

  // A reparse point whose tag is no name surrogate is the file itself, kept
  // by a file system filter: a synced folder's cloud placeholder (OneDrive
  // marks every file in a Desktop or Documents it syncs), a deduplicated or
  // compressed file. Opened without its filter, its contents are not what
  // any other program sees, so it is opened again through the filter, and
  // taken only when that open reaches the same file. Links (symbolic links,
  // junctions, mount points) carry the name-surrogate bit and stay refused.
  static std::optional<FileIdentity> FilteredFileIdentity(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION information{};
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandle(handle, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 ||
        !GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) ||
        IsReparseTagNameSurrogate(tag.ReparseTag)) {
      return std::nullopt;
    }
    return IdentityOf(information);
  }

  // Refuses what is not a plain file on disk with one name, and only then
  // empties it. `heldByFilter`: the file was opened again through its
  // filter, and must be the one that was found under the name at first (a
  // file put in its place in between is another program's doing).
  static OwnFileRefusal TakeOwnFile(HANDLE handle,
                                    const std::optional<FileIdentity>& heldByFilter) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileType(handle) != FILE_TYPE_DISK) {
      return OwnFileRefusal::kNotAFile;
    }
    if (!GetFileInformationByHandle(handle, &information)) {
      return OwnFileRefusal::kSystem;
    }
    if (heldByFilter && !(IdentityOf(information) == *heldByFilter)) {
      return OwnFileRefusal::kInUse;
    }
    if (!heldByFilter && (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return OwnFileRefusal::kSymbolicLink;
    }
    if (information.nNumberOfLinks > 1) {
      return OwnFileRefusal::kOtherNames;
    }
    // A file that is empty already is left alone: Wine fails even an
    // emptying that changes nothing when the disk is full.
    const bool empty = information.nFileSizeHigh == 0 && information.nFileSizeLow == 0;
    return empty || SetEndOfFile(handle) ? OwnFileRefusal::kNone : OwnFileRefusal::kSystem;
  }

  // A file name in the ANSI code page, as the C runtime's narrow functions
  // take it.
  static std::wstring WidenAnsi(const char* text) {
    const int size = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    std::wstring wide(size > 0 ? static_cast<std::size_t>(size) : 1, L'\0');
    if (size > 0) {
      MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), size);
    }
    wide.pop_back();
    return wide;
  }

  // The C runtime's errno for a system error, as its own file functions set
  // it, so a failure reads the same as it did through them.
  static int ErrnoFor(DWORD error) {
    switch (error) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_DRIVE:
      case ERROR_BAD_NETPATH:
      case ERROR_BAD_NET_NAME:
      case ERROR_FILENAME_EXCED_RANGE:
        return ENOENT;
      case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
      case ERROR_ACCESS_DENIED:
      case ERROR_WRITE_PROTECT:
      case ERROR_LOCK_VIOLATION:
      case ERROR_SHARING_VIOLATION:
      case ERROR_NETWORK_ACCESS_DENIED:
      case ERROR_CANNOT_MAKE:
        return EACCES;
      case ERROR_NOT_ENOUGH_MEMORY:
      case ERROR_OUTOFMEMORY:
        return ENOMEM;
      case ERROR_DISK_FULL:
      case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
      case ERROR_FILE_EXISTS:
      case ERROR_ALREADY_EXISTS:
        return EEXIST;
      default:
        return EINVAL;
    }
  }

 private:
  std::string loadFailure_;
  // The console's own input, opened on first use so that a redirected
  // standard input does not hide the keyboard.
  HANDLE ConsoleInput() {
    if (!consoleInputOpened_) {
      consoleInputOpened_ = true;
      consoleInput_ =
          CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    }
    return consoleInput_;
  }

  bool consoleInputOpened_ = false;
  HANDLE consoleInput_ = INVALID_HANDLE_VALUE;
  // Reused from one message to the next, so the live display allocates
  // nothing once its longest line has been seen.
  bool codePageDecided_ = false;
  bool westernConsole_ = false;
  std::string consoleBytes_;
  std::wstring consoleWide_;
  // Reused from one test to the next: the live display allocates nothing
  // per pass once the console's input has been seen at its busiest.
  std::vector<INPUT_RECORD> events_;
};

}  // namespace

Platform& SystemPlatform() {
  static WindowsPlatform platform;
  return platform;
}
