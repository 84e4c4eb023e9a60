#include <dlfcn.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "platform/crash_line.h"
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

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The controlling terminal's settings before gputrace changed them, restored
// on every way out, an interrupt included, so the shell gets its terminal
// back as it was. TCSANOW keeps a waiting key for the shell to read.
int terminalFd = -1;
termios savedSettings;
volatile std::sig_atomic_t settingsChanged = 0;

// An interrupt is a flag for the run and a byte in a pipe for the waits:
// a wait that polls the pipe cannot miss an interrupt that arrives just
// before it starts.
volatile std::sig_atomic_t interrupted = 0;
bool interruptsCaught = false;
int interruptPipe[2] = {-1, -1};

void RestoreTerminal() {
  if (settingsChanged != 0) {
    tcsetattr(terminalFd, TCSANOW, &savedSettings);
  }
}

void SetHandler(int signalNumber, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait in progress returns as soon as the signal arrives.
  action.sa_flags = 0;
  sigaction(signalNumber, &action, nullptr);
}

// Only async-signal-safe calls from here on: tcsetattr, sigaction, raise,
// write.
extern "C" void RestoreTerminalAndRaise(int signalNumber) {
  RestoreTerminal();
  SetHandler(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

// A crash inside a library call is named from the signal handler, where
// only write() and plain stores are safe: each call just records its entry
// point and position, and the handler composes the line by hand. The log's
// own buffer is empty at every call, so its descriptor writes after its last
// line.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
int crashLogFd = -1;

void WriteFully(int fd, const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t written = write(fd, text, length);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    text += written;
    length -= static_cast<std::size_t>(written);
  }
}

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
  RestoreTerminal();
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
    WriteFully(crashLogFd, line, length);
  }
  WriteFully(STDERR_FILENO, line, ComposeCrashLineForCallInProgress(line, "\n"));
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

extern "C" void NoteInterrupt(int) {
  const int savedErrno = errno;
  interrupted = 1;
  const char byte = 1;
  if (write(interruptPipe[1], &byte, 1) < 0) {
    // The pipe is full only when a byte is already waiting in it.
  }
  // The next interrupt ends the process the default way.
  for (const int signalNumber : kInterruptSignals) {
    SetHandler(signalNumber, RestoreTerminalAndRaise);
  }
  errno = savedErrno;
}

void GiveTerminalBack();

// Puts the terminal in single-key mode: no line editing, no echo, reads
// that return at once. Signals from the keyboard still work.
void EnterSingleKeyMode() {
  if (settingsChanged != 0 || tcgetattr(terminalFd, &savedSettings) != 0) {
    return;
  }
  termios settings = savedSettings;
  settings.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  if (tcsetattr(terminalFd, TCSANOW, &settings) != 0) {
    return;
  }
  settingsChanged = 1;
  std::atexit(GiveTerminalBack);
  SetHandler(SIGQUIT, RestoreTerminalAndRaise);
  if (!interruptsCaught) {
    for (const int signalNumber : kInterruptSignals) {
      SetHandler(signalNumber, RestoreTerminalAndRaise);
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

// Waits up to `timeoutMilliseconds` (-1: without limit) for a byte from the
// terminal. False on an interrupt, a timeout or a terminal that went away.
bool TerminalHasInput(int timeoutMilliseconds) {
  pollfd requests[2] = {{terminalFd, POLLIN, 0}, {interruptPipe[0], POLLIN, 0}};
  for (;;) {
    const int ready = poll(requests, 2, timeoutMilliseconds);
    if (interrupted != 0) {
      return false;
    }
    if (ready >= 0 || errno != EINTR) {
      return ready > 0 && (requests[0].revents & POLLIN) != 0;
    }
  }
}

// The byte after the first of a key's sequence, if one follows promptly: a
// terminal sends a key's whole sequence at once.
bool ReadFollowingByte(unsigned char& byte) {
  constexpr int kSequenceGapMilliseconds = 50;
  return TerminalHasInput(kSequenceGapMilliseconds) && read(terminalFd, &byte, 1) == 1;
}

int Utf8ContinuationBytes(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) {
    return 1;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    return 2;
  }
  return lead >= 0xF0 && lead <= 0xF4 ? 3 : 0;
}

// Reads the rest of an escape sequence after its ESC: CSI ("ESC [" up to a
// final byte), SS3 ("ESC O" and one byte), or Alt with one character.
void ReadRestOfEscapeSequence() {
  unsigned char byte = 0;
  if (!ReadFollowingByte(byte)) {
    return;  // the Escape key on its own
  }
  if (byte == '[') {
    constexpr int kLongestSequence = 32;
    for (int i = 0; i < kLongestSequence && ReadFollowingByte(byte); ++i) {
      if (byte >= 0x40 && byte <= 0x7E) {
        return;
      }
    }
    return;
  }
  if (byte == 'O') {
    ReadFollowingByte(byte);
    return;
  }
  for (int rest = Utf8ContinuationBytes(byte); rest > 0 && ReadFollowingByte(byte); --rest) {
  }
}

// Consumes exactly one keystroke, which may be several bytes (an arrow key
// sends three, a non-ASCII character two to four), and nothing after it, so
// a key typed ahead of the next one stays waiting.
void ConsumeOneKeystroke() {
  unsigned char byte = 0;
  if (read(terminalFd, &byte, 1) != 1) {
    return;
  }
  if (byte == 0x1B) {
    ReadRestOfEscapeSequence();
    return;
  }
  for (int rest = Utf8ContinuationBytes(byte); rest > 0 && ReadFollowingByte(byte); --rest) {
  }
}

// The key that ended the live display, seen waiting and left unread until
// the program ends. On a terminal it is then taken, so that it does not land
// on the shell's command line (an Up arrow there recalls the last command);
// a key typed after it stays for the shell. A Windows console keeps it: its
// input belongs to the console window, not to a shell's line.
bool keystrokeSeenWaiting = false;

void GiveTerminalBack() {
  if (keystrokeSeenWaiting) {
    keystrokeSeenWaiting = false;
    ConsumeOneKeystroke();
  }
  RestoreTerminal();
}

void WriteToConsole(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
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
  }

  ModuleHandle LoadModule(const char* moduleName) override {
    return dlopen(SharedObjectName(moduleName).c_str(), RTLD_NOW | RTLD_LOCAL);
  }

  EntryPointAddress FindEntryPoint(ModuleHandle module, const char* name) override {
    // POSIX guarantees that a data pointer from dlsym converts to a function
    // pointer.
    return reinterpret_cast<EntryPointAddress>(dlsym(module, name));
  }

  bool KeystrokeWaiting() override {
    keystrokeSeenWaiting = OpenTerminal() && TerminalHasInput(0);
    return keystrokeSeenWaiting;
  }

  void Sleep(unsigned milliseconds) override {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(milliseconds);
    // poll skips a descriptor of -1, so before CatchInterrupts this is a
    // plain sleep.
    pollfd request{interruptPipe[0], POLLIN, 0};
    while (interrupted == 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0 || poll(&request, 1, static_cast<int>(left)) > 0) {
        return;
      }
    }
  }

  // The Windows interpreter's prompt and behaviour: wait for one key and
  // consume it. Without a terminal there is nothing to wait for.
  void Pause() override {
    if (!OpenTerminal()) {
      return;
    }
    WriteToConsole("Press any key to continue . . . ");
    if (TerminalHasInput(-1)) {
      ConsumeOneKeystroke();
    }
    WriteToConsole("\n");
  }

  void ClearConsole() override {
    if (isatty(STDOUT_FILENO)) {
      // Home and erase the screen only: erasing the scrollback as well would
      // take the report and whatever was on the terminal before with it,
      // every 2 seconds.
      WriteToConsole("\x1b[H\x1b[2J");
    }
  }

  void CatchInterrupts() override {
    if (interruptsCaught || pipe(interruptPipe) != 0) {
      return;
    }
    for (const int end : interruptPipe) {
      fcntl(end, F_SETFD, FD_CLOEXEC);
      fcntl(end, F_SETFL, O_NONBLOCK);
    }
    interruptsCaught = true;
    for (const int signalNumber : kInterruptSignals) {
      SetHandler(signalNumber, NoteInterrupt);
    }
  }

  bool Interrupted() override { return interrupted != 0; }

  bool StandardOutputIsConsole() override { return isatty(STDOUT_FILENO) != 0; }

  bool ConsoleNeedsOwnDegreeSign() override { return isatty(STDOUT_FILENO) && Utf8Locale(); }

  void WriteConsoleDegreeSign() override { WriteToConsole("\xC2\xB0"); }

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
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
      sigaction(kCrashSignals[i], &action, &previousCrashActions[i]);
    }
  }

  void SetLibraryCallInProgress(const char* entryPoint, std::int32_t position) override {
    RecordLibraryCall(entryPoint, position);
  }
};

}  // namespace

Platform& SystemPlatform() {
  static PosixPlatform platform;
  return platform;
}
