#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

std::string Narrow(const std::wstring& text) {
  return Narrow(text.data(), static_cast<int>(text.size()));
}

// The system's own text for an error code, without its line end and its
// full stop (it goes into a line of the program's own), or the number when
// the system has none. Texts about a file name it as "%1" ("%1 is not a
// valid Win32 application."): `subject` takes its place.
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
  if (!message.empty() && message.back() == '.') {
    message.pop_back();
  }
  for (std::size_t insert = message.find("%1"); insert != std::string::npos;
       insert = message.find("%1", insert + subject.size())) {
    message.replace(insert, 2, subject);
  }
  return message.empty() ? "error " + std::to_string(code) : message;
}

// A module's full path as the system reports it, or empty when it cannot
// tell. A path longer than the buffer comes back cut to its size: the buffer
// grows until the whole path fits, up to the longest path Windows has.
std::wstring ModuleFileName(HMODULE module) {
  constexpr std::size_t kLongestPath = 32768;
  std::wstring path(MAX_PATH, L'\0');
  while (path.size() <= kLongestPath) {
    const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      return std::wstring();
    }
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
  return std::wstring();
}

std::wstring FolderOf(const std::wstring& path) {
  const std::size_t end = path.find_last_of(L'\\');
  return end == std::wstring::npos ? std::wstring() : path.substr(0, end);
}

// For a 32-bit program on 64-bit Windows the system redirects this folder to
// its 32-bit one.
std::wstring SystemFolder() {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  return length == 0 || length >= MAX_PATH ? std::wstring() : std::wstring(folder, length);
}

// False only when the file is surely not there: any other doubt is left to
// the loader, whose reason is then reported.
bool MayExist(const std::wstring& path) {
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
    return true;
  }
  const DWORD error = GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

// Done first, before the process loads anything by name: the current folder
// leaves every search (SetDllDirectoryW(L"")), and where the system has
// SetDefaultDllDirectories (Windows 8 on, Windows 7 with its update), a load
// that names no folder searches the system folder alone. Returns the flags
// that load a module by its full path with its imports from its own folder
// and the system folder; a system without SetDefaultDllDirectories refuses
// them, and the older LOAD_WITH_ALTERED_SEARCH_PATH comes nearest there (the
// module's own folder first, then the system's order without the current
// folder).
DWORD RestrictModuleSearch() {
  SetDllDirectoryW(L"");
  using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
  const auto setDefaultDllDirectories =
      reinterpret_cast<SetDefaultDllDirectoriesFunction>(reinterpret_cast<void (*)()>(
          GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
  if (setDefaultDllDirectories != nullptr &&
      setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    return LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
  }
  return LOAD_WITH_ALTERED_SEARCH_PATH;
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

// The standard handles that the interpreter needs, where they are
// redirected, to show its prompt and read its key: the inheritable ones,
// each once. A console handle of Windows 7 (its two low bits set) is no real
// handle and may not be listed; the interpreter reaches that console anyway.
std::vector<HANDLE> StandardHandlesToHandOn() {
  std::vector<HANDLE> handles;
  for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE handle = GetStdHandle(which);
    DWORD flags = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        (reinterpret_cast<ULONG_PTR>(handle) & 3) == 3 || !GetHandleInformation(handle, &flags) ||
        (flags & HANDLE_FLAG_INHERIT) == 0 ||
        std::find(handles.begin(), handles.end(), handle) != handles.end()) {
      continue;
    }
    handles.push_back(handle);
  }
  return handles;
}

// The list of handles that a started process inherits, and nothing else.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    if (handles_.empty()) {
      return;
    }
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (size == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      return;
    }
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  ~InheritedHandles() {
    if (list_ != nullptr) {
      DeleteProcThreadAttributeList(list_);
    }
  }

  // Null when nothing is inherited.
  LPPROC_THREAD_ATTRIBUTE_LIST List() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// What the standard system() does, but with the system's own interpreter,
// "<system folder>\cmd.exe /d /c command", never one that COMSPEC (which a
// user's registry sets), the current folder or the PATH names, without the
// AutoRun commands of the registry (/d), handing on only the standard
// handles, and with a wait that an interrupt cuts short: a Ctrl+C that
// reaches gputrace alone (a signal from another process) would leave the
// interpreter's "pause" waiting, and an interpreter that never ends would
// hold the run for ever.
void RunInterpreterCommand(const wchar_t* command) {
  static const std::wstring folder = SystemFolder();
  if (folder.empty()) {
    return;
  }
  static const std::wstring interpreter = folder + L"\\cmd.exe";
  std::wstring commandLine = L"\"" + interpreter + L"\" /d /c " + command;
  const InheritedHandles inherited(StandardHandlesToHandOn());
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.lpAttributeList = inherited.List();
  const bool inherits = inherited.List() != nullptr;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(interpreter.c_str(), commandLine.data(), nullptr, nullptr, inherits,
                      inherits ? EXTENDED_STARTUPINFO_PRESENT : 0, nullptr, nullptr,
                      &startup.StartupInfo, &process)) {
    return;  // no interpreter: "pause" does not wait and "cls" clears nothing
  }
  CloseHandle(process.hThread);
  const HANDLE waits[2] = {process.hProcess, interruptEvent};
  const DWORD waitCount = interruptEvent != nullptr ? 2 : 1;
  if (WaitForMultipleObjects(waitCount, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  CloseHandle(process.hProcess);
}

class WindowsPlatform : public Platform {
 public:
  // The platform is made at the start of wmain, before anything is loaded.
  WindowsPlatform() : loadFlags_(RestrictModuleSearch()) {}

  // Only the program's own folder and then the system folder, by full path:
  // the current folder and the PATH are others' to fill. The first file of
  // the name found is the one loaded, or the one whose failure is reported.
  ModuleHandle LoadModule(const char* moduleName) override {
    const std::wstring name = Widen(moduleName);
    const std::wstring folders[] = {FolderOf(ModuleFileName(nullptr)), SystemFolder()};
    for (const std::wstring& folder : folders) {
      const std::wstring path = folder + L"\\" + name;
      if (folder.empty() || !MayExist(path)) {
        continue;
      }
      const HMODULE module = LoadLibraryExW(path.c_str(), nullptr, loadFlags_);
      const DWORD error = GetLastError();
      loadFailure_ = module != nullptr ? std::string()
                                       : Narrow(path) + ": " + SystemMessage(error, moduleName);
      return module;
    }
    loadFailure_ = moduleName + (": " + SystemMessage(ERROR_MOD_NOT_FOUND, moduleName)) + " in " +
                   Narrow(folders[0]) + " or " + Narrow(folders[1]);
    return nullptr;
  }

  EntryPointAddress FindEntryPoint(ModuleHandle module, const char* name) override {
    return reinterpret_cast<EntryPointAddress>(GetProcAddress(static_cast<HMODULE>(module), name));
  }

  std::string ModuleLoadFailure() override { return loadFailure_; }

  std::string ModulePath(ModuleHandle module) override {
    return Narrow(ModuleFileName(static_cast<HMODULE>(module)));
  }

  const char* EarlyStopHelp() override { return "see \"When it stops early\" in README.txt"; }

  bool KeystrokeWaiting() override { return KeystrokePending(ConsoleInput(), events_); }

  void Sleep(unsigned milliseconds) override {
    WaitForKeystroke(ConsoleInput(), interruptEvent, milliseconds, events_);
  }

  // Once interrupted, neither is started: the run goes straight to its end.
  void Pause() override {
    if (!InterruptArrived()) {
      RunInterpreterCommand(L"pause");
    }
  }

  void ClearConsole() override {
    if (!InterruptArrived()) {
      RunInterpreterCommand(L"cls");
    }
  }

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

 private:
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

  DWORD loadFlags_;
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
