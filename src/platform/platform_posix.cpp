#include <dlfcn.h>
#include <fcntl.h>
#include <langinfo.h>
#include <link.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/crash_line.h"
#include "platform/platform.h"
#include "platform/terminal_posix.h"
#include "platform/terminal_signals_posix.h"

namespace {

// "atiadlxx.dll" is looked for as "libatiadlxx.so" with dlopen's ordinary
// search, so LD_LIBRARY_PATH decides which library is found.
std::string SharedObjectName(const std::string& windowsName) {
  const std::string extension = ".dll";
  std::string stem = windowsName;
  if (stem.size() > extension.size() &&
      stem.compare(stem.size() - extension.size(), extension.size(), extension) == 0) {
    stem.resize(stem.size() - extension.size());
  }
  return "lib" + stem + ".so";
}

// A crash inside a library call is named from the signal handler, where
// only async-signal-safe calls and plain stores are allowed: each call just
// records its entry point and position, and the handler composes the line by
// hand. The log's own buffer is empty at every call, so its descriptor writes
// after its last line. SIGABRT is a library that aborts the process, having
// found itself broken: it ends the run as a crash does, and must leave the
// terminal as a crash does (terminal::kCrashSignals).
using terminal::kCrashSignals;
int crashLogFd = -1;

// What each crash signal did before gputrace took it over.
struct sigaction previousCrashActions[std::size(kCrashSignals)];

void RestorePreviousCrashAction(int signalNumber) {
  for (std::size_t i = 0; i < std::size(kCrashSignals); ++i) {
    if (kCrashSignals[i] == signalNumber) {
      sigaction(signalNumber, &previousCrashActions[i], nullptr);
    }
  }
}

// The library's crash: SA_RESETHAND has already put back the default action
// and SA_NODEFER lets the raised signal through at once, so the process ends
// as the crash would have ended it, core dump included. Any other crash goes
// to whoever had the signal before (a sanitizer in a test build, else the
// default action): a fault returned from happens again at once, with its own
// address, and a signal sent by a process is sent again.
extern "C" void ReportCrashAndRaise(int signalNumber, siginfo_t* details, void*) {
  // The line goes to the main screen, and the shell gets its terminal back.
  terminal::GiveBack();
  char line[kCrashLineSize];
  const std::size_t length = ComposeCrashLineForCallInProgress(line, "\r\n");
  if (length == 0) {
    RestorePreviousCrashAction(signalNumber);
    if (details->si_code <= 0) {
      std::raise(signalNumber);
    }
    return;
  }
  if (crashLogFd >= 0) {
    terminal::WriteInHandler(crashLogFd, line, length);
  }
  terminal::WriteInHandler(STDERR_FILENO, line, ComposeCrashLineForCallInProgress(line, "\n"));
  std::raise(signalNumber);
}

// A library that overflows its stack leaves none for the handler; the
// sanitizers bring their own spare stack, which is kept.
void ProvideSignalStack() {
  static char spareStack[64 * 1024];
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) {
    return;
  }
  stack_t spare{};
  spare.ss_sp = spareStack;
  spare.ss_size = sizeof spareStack;
  sigaltstack(&spare, nullptr);
}

bool Utf8Locale() {
  // Only the character set is taken from the environment, and only for this
  // question: numbers keep their decimal point.
  const std::string previous = std::setlocale(LC_CTYPE, nullptr);
  if (std::setlocale(LC_CTYPE, "") == nullptr) {
    return false;
  }
  const bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  std::setlocale(LC_CTYPE, previous.c_str());
  return utf8;
}

class PosixPlatform : public Platform {
 public:
  PosixPlatform() {
    // A console that goes away (a closed pipe) turns into failed writes
    // instead of ending the process before the log is complete.
    std::signal(SIGPIPE, SIG_IGN);
    // Here, before the display library is loaded and can start threads.
    terminal::InstallSignalHandlers();
  }

  ModuleHandle LoadModule(const char* moduleName) override {
    const std::string name = SharedObjectName(moduleName);
    void* const module = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    loadFailure_ = module != nullptr ? std::string() : LoaderReason(name);
    return module;
  }

  EntryPointAddress FindEntryPoint(ModuleHandle module, const char* name) override {
    // POSIX guarantees that a data pointer from dlsym converts to a function
    // pointer.
    return reinterpret_cast<EntryPointAddress>(dlsym(module, name));
  }

  std::string ModuleLoadFailure() override { return loadFailure_; }

  // The loader's own record of the module names the file as its search found
  // it: relative when the search path named a relative folder, and with the
  // "bin/.." of a RUNPATH made from $ORIGIN (the installed program's
  // "/usr/bin/../lib/gputrace"). The folder is named by its canonical path;
  // the file keeps the name it was loaded by, so a link named
  // libatiadlxx.so is named as such. A folder that is gone by now leaves
  // the loader's record as it is.
  std::string ModulePath(ModuleHandle module) override {
    link_map* map = nullptr;
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr ||
        map->l_name[0] == '\0') {
      return std::string();
    }
    std::string loaded = map->l_name;
    const std::string::size_type slash = loaded.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : loaded.substr(0, slash);
    char* const canonical = realpath(folder.c_str(), nullptr);
    if (canonical == nullptr) {
      return loaded;
    }
    std::string path = canonical;
    std::free(canonical);
    if (path.back() != '/') {
      path += '/';
    }
    return path + loaded.substr(slash == std::string::npos ? 0 : slash + 1);
  }

  const char* EarlyStopHelp() override { return "see DIAGNOSTICS in gputrace(1)"; }

  bool KeystrokeWaiting() override { return terminal::KeystrokeWaiting(); }

  void Sleep(unsigned milliseconds) override { terminal::Sleep(milliseconds); }

  void Pause() override { terminal::Pause(); }

  void ClearConsole() override { terminal::Clear(); }

  void CatchInterrupts() override { terminal::CatchInterrupts(); }

  bool Interrupted() override { return terminal::Interrupted(); }

  bool StandardOutputIsConsole() override { return isatty(STDOUT_FILENO) != 0; }

  // A UTF-8 terminal would show the lone byte 0xB0 as a broken character,
  // so there each one becomes the two bytes of the degree sign; every other
  // byte goes out as it is.
  void WriteConsoleMessage(std::string_view text) override {
    constexpr char kWesternDegreeSign = '\xB0';
    if (!utf8Decided_) {
      utf8Decided_ = true;
      utf8Terminal_ = Utf8Locale();
    }
    if (utf8Terminal_ && text.find(kWesternDegreeSign) != std::string_view::npos) {
      consoleText_.clear();
      for (const char byte : text) {
        consoleText_ +=
            byte == kWesternDegreeSign ? std::string_view("\xC2\xB0") : std::string_view(&byte, 1);
      }
      text = consoleText_;
    }
    terminal::WriteFully(STDOUT_FILENO, text.data(), text.size());
  }

  void ReportLibraryCrashes(std::FILE* log) override {
    crashLogFd = log != nullptr ? fileno(log) : -1;
    static bool handlersInstalled = false;
    if (handlersInstalled) {
      return;  // the previous actions saved are the ones before gputrace's
    }
    handlersInstalled = true;
    ProvideSignalStack();
    for (std::size_t i = 0; i < std::size(kCrashSignals); ++i) {
      struct sigaction action {};
      action.sa_sigaction = ReportCrashAndRaise;
      // No stop, continue or end of the terminal's may come in between
      // while it gives the terminal back; GiveBack() lets them through
      // after.
      action.sa_mask = terminal::HandledSignals();
      for (const int crashSignal : kCrashSignals) {
        sigdelset(&action.sa_mask, crashSignal);
      }
      action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
      sigaction(kCrashSignals[i], &action, &previousCrashActions[i]);
    }
  }

  void SetLibraryCallInProgress(const char* entryPoint, std::int32_t position) override {
    RecordLibraryCall(entryPoint, position);
  }

  // Opened without O_TRUNC: a file that another run has locked must be left
  // as it is. A lock that the file system cannot give (ENOLCK, EOPNOTSUPP)
  // leaves the file to this run, as before locking. O_NOFOLLOW refuses a
  // symbolic link (ELOOP) instead of following it; O_NONBLOCK keeps a named
  // pipe without a reader (ENXIO) from holding the run up. What the name
  // leads to is checked once the file is locked, before it is emptied.
  std::FILE* OpenOwnFile(const char* path, OwnFileRefusal& refusal) override {
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) {
      refusal = errno == ELOOP   ? OwnFileRefusal::kSymbolicLink
                : errno == ENXIO ? OwnFileRefusal::kNotAFile
                                 : OwnFileRefusal::kSystem;
      return nullptr;
    }
    refusal = TakeOwnFile(fd);
    std::FILE* file = refusal == OwnFileRefusal::kNone ? fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
      const int reason = errno;
      close(fd);
      errno = reason;
      if (refusal == OwnFileRefusal::kNone) {
        refusal = OwnFileRefusal::kSystem;
      }
    }
    return file;
  }

 private:
  // Locks the open file, refuses what is not a regular file of one name,
  // and only then empties it and makes its writes blocking again.
  static OwnFileRefusal TakeOwnFile(int fd) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      return OwnFileRefusal::kInUse;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0) {
      return OwnFileRefusal::kSystem;
    }
    if (!S_ISREG(status.st_mode)) {
      return OwnFileRefusal::kNotAFile;
    }
    if (status.st_nlink > 1) {
      return OwnFileRefusal::kOtherNames;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ftruncate(fd, 0) != 0) {
      return OwnFileRefusal::kSystem;
    }
    return OwnFileRefusal::kNone;
  }

  // dlerror() names the file it tried, as glibc and musl write it; the name
  // is added where a loader does not.
  static std::string LoaderReason(const std::string& name) {
    const char* const reason = dlerror();
    if (reason == nullptr) {
      return name + ": cannot be loaded";
    }
    const std::string text = reason;
    return text.find(name) != std::string::npos ? text : name + ": " + text;
  }

  std::string loadFailure_;
  bool utf8Decided_ = false;
  bool utf8Terminal_ = false;
  // Reused from one message to the next, so the live display allocates
  // nothing once its longest line has been seen.
  std::string consoleText_;
};

}  // namespace

Platform& SystemPlatform() {
  static PosixPlatform platform;
  return platform;
}
