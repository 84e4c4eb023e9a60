#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/platform.h"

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

// The controlling terminal's settings before gputrace changed them, restored
// on every way out, an interrupt included, so the shell gets its terminal
// back as it was. TCSANOW keeps a waiting key for the shell to read.
int terminalFd = -1;
termios savedSettings;
bool settingsChanged = false;

void RestoreTerminal() {
  if (settingsChanged) {
    tcsetattr(terminalFd, TCSANOW, &savedSettings);
  }
}

extern "C" void RestoreTerminalAndRaise(int signalNumber) {
  RestoreTerminal();
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

// Puts the terminal in single-key mode: no line editing, no echo, reads
// that return at once. Signals from the keyboard still work.
void EnterSingleKeyMode() {
  if (settingsChanged || tcgetattr(terminalFd, &savedSettings) != 0) {
    return;
  }
  termios settings = savedSettings;
  settings.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  settingsChanged = tcsetattr(terminalFd, TCSANOW, &settings) == 0;
  if (settingsChanged) {
    std::atexit(RestoreTerminal);
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      std::signal(signalNumber, RestoreTerminalAndRaise);
    }
  }
}

// The console's input is the controlling terminal, not standard input; a
// process without one (a service, a test run in its own session) has none.
bool OpenTerminal() {
  static bool tried = false;
  if (!tried) {
    tried = true;
    terminalFd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminalFd >= 0) {
      EnterSingleKeyMode();
    }
  }
  return terminalFd >= 0;
}

bool TerminalHasInput(int timeoutMilliseconds) {
  pollfd request{terminalFd, POLLIN, 0};
  return poll(&request, 1, timeoutMilliseconds) > 0 && (request.revents & POLLIN) != 0;
}

void WriteToConsole(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

class PosixPlatform : public Platform {
 public:
  PosixPlatform() {
    // A console that goes away (a closed pipe) turns into failed writes
    // instead of ending the process before the log is complete.
    std::signal(SIGPIPE, SIG_IGN);
  }

  ModuleHandle LoadModule(const char* moduleName) override {
    return dlopen(SharedObjectName(moduleName).c_str(), RTLD_NOW | RTLD_LOCAL);
  }

  EntryPointAddress FindEntryPoint(ModuleHandle module, const char* name) override {
    // POSIX guarantees that a data pointer from dlsym converts to a function
    // pointer.
    return reinterpret_cast<EntryPointAddress>(dlsym(module, name));
  }

  bool KeystrokeWaiting() override { return OpenTerminal() && TerminalHasInput(0); }

  void Sleep(unsigned milliseconds) override {
    timespec remaining{static_cast<time_t>(milliseconds / 1000),
                       static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
  }

  // The Windows interpreter's prompt and behaviour: wait for one key and
  // consume it. Without a terminal there is nothing to wait for.
  void Pause() override {
    if (!OpenTerminal()) {
      return;
    }
    WriteToConsole("Press any key to continue . . . ");
    char key = 0;
    while (TerminalHasInput(-1) && read(terminalFd, &key, 1) != 1) {
    }
    // One key may send several bytes (an arrow key sends three); the rest of
    // it must not count as a second key.
    while (TerminalHasInput(0) && read(terminalFd, &key, 1) == 1) {
    }
    WriteToConsole("\n");
  }

  void ClearConsole() override {
    if (isatty(STDOUT_FILENO)) {
      WriteToConsole("\x1b[H\x1b[2J\x1b[3J");
    }
  }
};

}  // namespace

Platform& SystemPlatform() {
  static PosixPlatform platform;
  return platform;
}
