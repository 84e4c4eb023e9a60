#include "platform/terminal_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace terminal {
namespace {

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};
// The signals that stop a process on its terminal's behalf: Ctrl+Z, and
// reading or setting the terminal from the background.
constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

constexpr char kPausePrompt[] = "Press any key to continue . . . ";
// The alternate screen saves the cursor and shows a screen of its own, so
// what the live display draws never reaches the terminal's history; leaving
// it shows the main screen again with the cursor where it was.
constexpr char kEnterAlternateScreen[] = "\x1b[?1049h\x1b[H\x1b[2J";
constexpr char kLeaveAlternateScreen[] = "\x1b[?1049l";
// Home and erase the screen only: erasing the scrollback as well would take
// the report and whatever was on the terminal before with it.
constexpr char kClearScreen[] = "\x1b[H\x1b[2J";

// What the process holds of the terminal, shared with the signal handlers.
// The main thread changes it with the job-control signals blocked.
int terminalFd = -1;
termios savedSettings;
termios singleKeySettings;
// From taking single-key mode until the process ends: the mode to take
// again after a stop.
volatile std::sig_atomic_t holdingMode = 0;
volatile std::sig_atomic_t modeSet = 0;
// From the first clear to the last: the screen to show again after a stop.
volatile std::sig_atomic_t onAlternateScreen = 0;
volatile std::sig_atomic_t alternateScreenShown = 0;

// An interrupt or a continue is a flag for the run and a byte in a pipe for
// the waits: a wait that polls the pipe cannot miss a signal that arrives
// just before it starts. An interrupt stays; a continue is taken by the wait
// that sees it.
volatile std::sig_atomic_t interrupted = 0;
volatile std::sig_atomic_t continued = 0;
volatile std::sig_atomic_t continuations = 0;
bool interruptsCaught = false;
int wakePipe[2] = {-1, -1};

// Set once a wait found the terminal hung up.
bool terminalGone = false;

// The loop of the live display has seen its end (a key or an interrupt):
// the next clear is its last.
bool displayEnding = false;

void SetHandler(int signalNumber, void (*handler)(int), int flags = 0) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  sigaction(signalNumber, &action, nullptr);
}

// Only async-signal-safe calls from here to the end of the handlers:
// tcgetpgrp, getpgrp, tcsetattr, write, sigaction, sigprocmask, raise.

void Wake() {
  const char byte = 1;
  if (write(wakePipe[1], &byte, 1) < 0) {
    // The pipe is full only when bytes are already waiting in it.
  }
}

// A background process that set the mode or wrote the screen codes would
// change what the shell has on the terminal.
bool InForeground() { return terminalFd < 0 || tcgetpgrp(terminalFd) == getpgrp(); }

void GiveBackInForeground() {
  if (alternateScreenShown != 0) {
    alternateScreenShown = 0;
    WriteFully(STDOUT_FILENO, kLeaveAlternateScreen, sizeof kLeaveAlternateScreen - 1);
  }
  if (modeSet != 0) {
    modeSet = 0;
    // TCSANOW keeps a waiting key for the shell to read.
    tcsetattr(terminalFd, TCSANOW, &savedSettings);
  }
}

void TakeAgainInForeground() {
  if (holdingMode != 0 && tcsetattr(terminalFd, TCSANOW, &singleKeySettings) == 0) {
    modeSet = 1;
  }
  if (onAlternateScreen != 0) {
    alternateScreenShown = 1;
    WriteFully(STDOUT_FILENO, kEnterAlternateScreen, sizeof kEnterAlternateScreen - 1);
  }
}

void StopAsTheDefaultWould(int signalNumber) {
  SetHandler(signalNumber, SIG_DFL);
  sigset_t justThis;
  sigemptyset(&justThis);
  sigaddset(&justThis, signalNumber);
  sigprocmask(SIG_UNBLOCK, &justThis, nullptr);
  std::raise(signalNumber);
}

extern "C" void GiveBackAndStop(int signalNumber);
extern "C" void TakeAgainOnContinue(int signalNumber);

// SA_RESTART: a stop and a continue do not fail a write or a read in
// progress. A wait still returns, poll is never restarted after a handler.
void InstallJobControlHandlers() {
  for (const int signalNumber : kStopSignals) {
    SetHandler(signalNumber, GiveBackAndStop, SA_RESTART);
  }
  SetHandler(SIGCONT, TakeAgainOnContinue, SA_RESTART);
}

extern "C" void GiveBackAndStop(int signalNumber) {
  const int savedErrno = errno;
  GiveBack();
  const std::sig_atomic_t continuationsBefore = continuations;
  StopAsTheDefaultWould(signalNumber);
  // A continue runs its handler before the stop above returns. Without
  // one, the system discarded the stop, as it does in a process group that
  // no shell can continue: the run carries on with its terminal.
  if (continuations == continuationsBefore) {
    InstallJobControlHandlers();
    if (InForeground()) {
      TakeAgainInForeground();
    }
    if (onAlternateScreen != 0) {
      continued = 1;  // redrawn at once on the fresh alternate screen
      Wake();
    }
  }
  errno = savedErrno;
}

extern "C" void TakeAgainOnContinue(int) {
  const int savedErrno = errno;
  continuations = continuations + 1;
  InstallJobControlHandlers();
  if ((holdingMode != 0 || onAlternateScreen != 0) && !InForeground()) {
    // Continued in the background ("bg"): the terminal is the shell's. Stop
    // again as a program that sets its terminal from the background stops,
    // until it is brought to the foreground ("fg"); that continue, blocked
    // until this handler returns, takes the terminal.
    StopAsTheDefaultWould(SIGTTOU);
    SetHandler(SIGTTOU, GiveBackAndStop, SA_RESTART);
    errno = savedErrno;
    return;
  }
  TakeAgainInForeground();
  continued = 1;
  Wake();
  errno = savedErrno;
}

extern "C" void GiveBackAndRaise(int signalNumber) {
  GiveBack();
  SetHandler(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

extern "C" void NoteInterrupt(int) {
  const int savedErrno = errno;
  interrupted = 1;
  Wake();
  // The next interrupt ends the process the default way.
  for (const int signalNumber : kInterruptSignals) {
    SetHandler(signalNumber, GiveBackAndRaise);
  }
  errno = savedErrno;
}

// The end of the signal handlers.

// Holds the job-control signals back while the main thread changes what the
// process holds of the terminal, so that a stop sees it whole.
class JobControlHeld {
 public:
  JobControlHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (const int signalNumber : kStopSignals) {
      sigaddset(&held, signalNumber);
    }
    sigaddset(&held, SIGCONT);
    sigprocmask(SIG_BLOCK, &held, &previous_);
  }
  ~JobControlHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  JobControlHeld(const JobControlHeld&) = delete;
  JobControlHeld& operator=(const JobControlHeld&) = delete;

 private:
  sigset_t previous_;
};

bool MakeWakePipe() {
  if (wakePipe[0] >= 0) {
    return true;
  }
  if (pipe(wakePipe) != 0) {
    return false;
  }
  for (const int end : wakePipe) {
    fcntl(end, F_SETFD, FD_CLOEXEC);
    fcntl(end, F_SETFL, O_NONBLOCK);
  }
  return true;
}

void DrainWakePipe() {
  char bytes[16];
  while (read(wakePipe[0], bytes, sizeof bytes) > 0) {
  }
}

void GiveBackAtExit();

// Once, when the process first takes something of the terminal: whatever
// ends it from then on gives the terminal back first.
void InstallGiveBackHandlers() {
  static bool installed = false;
  if (installed) {
    return;
  }
  installed = true;
  std::atexit(GiveBackAtExit);
  SetHandler(SIGQUIT, GiveBackAndRaise);
  if (!interruptsCaught) {
    for (const int signalNumber : kInterruptSignals) {
      SetHandler(signalNumber, GiveBackAndRaise);
    }
  }
  if (terminalFd >= 0) {
    MakeWakePipe();
    InstallJobControlHandlers();
  }
}

// Started in the background ("gputrace &"), the process would read the
// shell's settings and change them under it. It stops here instead, as any
// program that sets its terminal from the background stops by default,
// until it is brought to the foreground: tcdrain changes nothing but is
// held to that rule. False when it cannot get there (its process group has
// no shell left to continue it, SIGTTOU is ignored, or an interrupt came).
bool WaitUntilForeground() {
  if (tcgetpgrp(terminalFd) == getpgrp()) {
    return true;
  }
  while (tcdrain(terminalFd) != 0 && errno == EINTR && interrupted == 0) {
  }
  return tcgetpgrp(terminalFd) == getpgrp();
}

// Puts the terminal in single-key mode: no line editing, no echo, reads
// that return at once. Signals from the keyboard still work.
void TakeSingleKeyMode() {
  if (tcgetattr(terminalFd, &savedSettings) != 0) {
    return;
  }
  singleKeySettings = savedSettings;
  singleKeySettings.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  singleKeySettings.c_cc[VMIN] = 0;
  singleKeySettings.c_cc[VTIME] = 0;
  const JobControlHeld held;
  InstallGiveBackHandlers();
  if (tcsetattr(terminalFd, TCSANOW, &singleKeySettings) == 0) {
    holdingMode = 1;
    modeSet = 1;
  }
}

// The console's input is the controlling terminal, not standard input; a
// process without one (a service, a test run in its own session) has none.
bool OpenTerminal() {
  static bool tried = false;
  if (!tried) {
    tried = true;
    terminalFd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminalFd >= 0 && !WaitUntilForeground()) {
      close(terminalFd);
      terminalFd = -1;
    }
    if (terminalFd >= 0) {
      TakeSingleKeyMode();
    }
  }
  return terminalFd >= 0;
}

enum class WaitEnd { kKey, kTimeOut, kInterrupt, kContinue, kNoTerminal };

// Waits up to `timeoutMilliseconds` (-1: without limit) for a byte from the
// terminal, an interrupt or, if `untilContinued`, a continue after a stop.
// Takes nothing from the terminal.
WaitEnd WaitForKey(int timeoutMilliseconds, bool untilContinued) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  // poll skips a descriptor of -1: without a terminal this waits for the
  // signals only, and before any pipe exists it is a plain sleep.
  pollfd requests[2] = {{terminalGone ? -1 : terminalFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
  for (;;) {
    if (interrupted != 0) {
      return WaitEnd::kInterrupt;
    }
    if (untilContinued && continued != 0) {
      continued = 0;
      return WaitEnd::kContinue;
    }
    int left = -1;
    if (timeoutMilliseconds >= 0) {
      const auto rest = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
      left = rest > 0 ? static_cast<int>(rest) : 0;
    }
    const int ready = poll(requests, 2, left);
    if (ready < 0 && errno != EINTR) {
      return WaitEnd::kNoTerminal;
    }
    if (ready > 0 && (requests[1].revents & POLLIN) != 0) {
      DrainWakePipe();
      continue;
    }
    if (ready > 0 && (requests[0].revents & POLLIN) != 0) {
      return interrupted != 0 ? WaitEnd::kInterrupt : WaitEnd::kKey;
    }
    if (ready > 0) {
      return WaitEnd::kNoTerminal;  // hung up: no key will come
    }
    if (ready == 0) {
      return WaitEnd::kTimeOut;
    }
  }
}

bool TerminalHasInput(int timeoutMilliseconds) {
  return WaitForKey(timeoutMilliseconds, false) == WaitEnd::kKey;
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

void GiveBackAtExit() {
  const JobControlHeld held;
  if (keystrokeSeenWaiting && InForeground()) {
    keystrokeSeenWaiting = false;
    ConsumeOneKeystroke();
  }
  holdingMode = 0;
  onAlternateScreen = 0;
  GiveBack();
}

void WriteToConsole(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// A terminal that does not name itself, or names itself "dumb", may not
// know the alternate screen: there every pass is cleared as before.
bool KnowsAlternateScreen() {
  const char* name = std::getenv("TERM");
  return name != nullptr && *name != '\0' && std::strcmp(name, "dumb") != 0;
}

void EnterAlternateScreen() {
  const JobControlHeld held;
  InstallGiveBackHandlers();
  onAlternateScreen = 1;
  alternateScreenShown = 1;
  WriteToConsole(kEnterAlternateScreen);
}

void LeaveAlternateScreen() {
  const JobControlHeld held;
  onAlternateScreen = 0;
  if (alternateScreenShown != 0 && InForeground()) {
    alternateScreenShown = 0;
    WriteToConsole(kLeaveAlternateScreen);
  }
}

}  // namespace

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

void GiveBack() {
  if (InForeground()) {
    GiveBackInForeground();
  }
}

bool KeystrokeWaiting() {
  keystrokeSeenWaiting = OpenTerminal() && TerminalHasInput(0);
  displayEnding = displayEnding || keystrokeSeenWaiting;
  return keystrokeSeenWaiting;
}

// Ends once a key is waiting, so that the display stops at once, and after
// a continue, so that it is redrawn at once.
void Sleep(unsigned milliseconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0 || WaitForKey(static_cast<int>(left), true) != WaitEnd::kNoTerminal ||
        terminalGone) {
      return;
    }
    // A terminal that went away gives no keys: sleep out the rest without it.
    terminalGone = true;
  }
}

// The Windows interpreter's prompt and behaviour: wait for one key and
// consume it. Without a terminal there is nothing to wait for. After a stop
// the prompt is shown again below the shell's lines.
void Pause() {
  if (!OpenTerminal()) {
    return;
  }
  WriteToConsole(kPausePrompt);
  WaitEnd end = WaitForKey(-1, true);
  for (; end == WaitEnd::kContinue; end = WaitForKey(-1, true)) {
    WriteToConsole(kPausePrompt);
  }
  if (end == WaitEnd::kKey) {
    ConsumeOneKeystroke();
  }
  WriteToConsole("\n");
}

// The first clear shows the alternate screen and the last one leaves it,
// which shows the main screen again as it was; a terminal without the
// alternate screen is cleared every time.
void Clear() {
  if (isatty(STDOUT_FILENO) == 0) {
    return;
  }
  static bool firstClear = true;
  static bool alternate = false;
  if (firstClear) {
    firstClear = false;
    alternate = KnowsAlternateScreen();
    if (alternate) {
      EnterAlternateScreen();
      return;
    }
  }
  if (!alternate || !displayEnding) {
    WriteToConsole(kClearScreen);
  } else if (onAlternateScreen != 0) {
    LeaveAlternateScreen();
  }
}

void CatchInterrupts() {
  if (interruptsCaught || !MakeWakePipe()) {
    return;
  }
  interruptsCaught = true;
  for (const int signalNumber : kInterruptSignals) {
    SetHandler(signalNumber, NoteInterrupt);
  }
}

bool Interrupted() {
  displayEnding = displayEnding || interrupted != 0;
  return interrupted != 0;
}

}  // namespace terminal
