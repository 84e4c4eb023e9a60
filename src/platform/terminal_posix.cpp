#include "platform/terminal_posix.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/terminal_signals_posix.h"

namespace terminal {
namespace {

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
// A "wanted" flag says what the run holds, to be taken again after a stop; a
// "taken" flag is set before the terminal is changed and cleared only after
// it has been given back, so that a handler that runs in between gives back
// too much rather than too little. The main thread changes them in a Held
// region, so a handler always sees them whole.
int terminalFd = -1;
// The handlers' own way to the terminal on standard output: a descriptor of
// their own that never waits, so that a terminal whose output is stopped
// (Ctrl+S) cannot hold up the end of the process. Standard output's own may
// wait, and changing its flags would change the shell's.
int screenFd = STDOUT_FILENO;
termios savedSettings;
termios singleKeySettings;
volatile std::sig_atomic_t modeWanted = 0;
volatile std::sig_atomic_t modeTaken = 0;
volatile std::sig_atomic_t screenWanted = 0;
volatile std::sig_atomic_t screenTaken = 0;

// An interrupt or a continue is a flag for the run and a byte in a pipe for
// the waits: a wait that polls the pipe cannot miss a signal that arrives
// just before it starts. An interrupt stays; a continue is taken by the wait
// that sees it.
volatile std::sig_atomic_t interrupted = 0;
volatile std::sig_atomic_t continued = 0;
bool interruptsCaught = false;
int wakePipe[2] = {-1, -1};

pthread_t mainThread;
sigset_t handledSignals;
sigset_t ignoredAtStart;

// Set once a wait found the terminal hung up.
bool terminalGone = false;

// The loop of the live display has seen its end (a key or an interrupt):
// the next clear is its last.
bool displayEnding = false;

// A handler that must end or stop the process gets its own signal through
// (SA_NODEFER and not in its mask) and puts back the default action before
// it gives the terminal back, so that the next one ends the process whatever
// the giving back waits for. SA_RESTART: a handler that returns (a stop, a
// continue, one passed on from another thread) does not fail a write or a
// read in progress; a wait still returns, poll is never restarted after a
// handler. An interrupt does fail a wait for the foreground (tcdrain).
constexpr int kEndFlags = SA_NODEFER | SA_RESTART;
constexpr int kStopFlags = SA_NODEFER | SA_RESTART;
constexpr int kContinueFlags = SA_RESTART;
constexpr int kInterruptFlags = 0;

// Only async-signal-safe calls from here to the end of the handlers:
// sigaction, sigemptyset, sigaddset, sigdelset, sigismember, pthread_self,
// pthread_equal, pthread_kill, pthread_sigmask, raise, tcgetpgrp, getpgrp,
// tcsetattr, write.

// Writes until every byte is written or a write fails; one cut short by a
// signal counts as failed unless `carryOnAfterSignal`. Async-signal-safe.
void WriteUntilFailure(int fd, const char* text, std::size_t length, bool carryOnAfterSignal) {
  while (length > 0) {
    const ssize_t written = write(fd, text, length);
    if (written < 0 && errno == EINTR && carryOnAfterSignal) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    text += written;
    length -= static_cast<std::size_t>(written);
  }
}

void SetHandler(int signalNumber, void (*handler)(int), int flags) {
  if (sigismember(&ignoredAtStart, signalNumber) == 1) {
    return;
  }
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_mask = handledSignals;
  if ((flags & SA_NODEFER) != 0) {
    sigdelset(&action.sa_mask, signalNumber);
  }
  action.sa_flags = flags;
  sigaction(signalNumber, &action, nullptr);
}

void SetDefault(int signalNumber) {
  if (sigismember(&ignoredAtStart, signalNumber) == 1) {
    return;
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signalNumber, &action, nullptr);
}

// The terminal's state is the main thread's (see terminal_signals_posix.h).
bool PassedToMainThread(int signalNumber) {
  if (pthread_equal(pthread_self(), mainThread) != 0) {
    return false;
  }
  pthread_kill(mainThread, signalNumber);
  return true;
}

void Wake() {
  const char byte = 1;
  if (write(wakePipe[1], &byte, 1) < 0) {
    // The pipe is full only when bytes are already waiting in it.
  }
}

// A process outside the terminal's foreground that set the mode or wrote
// the screen codes would change what the shell has on the terminal. For a
// terminal that is not the process's controlling terminal the answer is no.
bool Ours(int fd) { return fd >= 0 && tcgetpgrp(fd) == getpgrp(); }

// The mode first: tcsetattr does not wait for output, the screen codes may
// not get through to a terminal whose output is stopped.
void GiveBackTaken() {
  if (modeTaken != 0 && Ours(terminalFd)) {
    // TCSANOW keeps a waiting key for the shell to read.
    tcsetattr(terminalFd, TCSANOW, &savedSettings);
    modeTaken = 0;
  }
  if (screenTaken != 0 && Ours(STDOUT_FILENO)) {
    WriteInHandler(screenFd, kLeaveAlternateScreen, sizeof kLeaveAlternateScreen - 1);
    screenTaken = 0;
  }
}

// What a stop gave back, taken again in the foreground; a continue without
// a stop before it finds everything taken and takes nothing twice. What was
// taken again is redrawn at once.
void TakeBackInForeground() {
  bool takenAgain = false;
  if (modeWanted != 0 && modeTaken == 0 && Ours(terminalFd)) {
    modeTaken = 1;
    if (tcsetattr(terminalFd, TCSANOW, &singleKeySettings) == 0) {
      takenAgain = true;
    } else {
      modeTaken = 0;
    }
  }
  if (screenWanted != 0 && screenTaken == 0 && Ours(STDOUT_FILENO)) {
    screenTaken = 1;
    WriteInHandler(screenFd, kEnterAlternateScreen, sizeof kEnterAlternateScreen - 1);
    takenAgain = true;
  }
  if (takenAgain) {
    continued = 1;
    Wake();
  }
}

extern "C" void GiveBackAndStop(int signalNumber);

// In a handler: lets this stop take its default action now, and once the
// process goes on (continued, or the stop discarded, as it is in a process
// group that no shell can continue) holds it back for the rest of the
// handler and puts the handler back.
void StopAsTheDefaultWould(int signalNumber) {
  SetDefault(signalNumber);
  sigset_t justThis;
  sigemptyset(&justThis);
  sigaddset(&justThis, signalNumber);
  pthread_sigmask(SIG_UNBLOCK, &justThis, nullptr);
  std::raise(signalNumber);
  // What follows takes the terminal again: nothing may come in between.
  pthread_sigmask(SIG_BLOCK, &justThis, nullptr);
  SetHandler(signalNumber, GiveBackAndStop, kStopFlags);
}

// A continue, held back meanwhile, runs its handler only after this one has
// returned: it cannot take the terminal between the giving back and the
// stop.
extern "C" void GiveBackAndStop(int signalNumber) {
  const int savedErrno = errno;
  if (!PassedToMainThread(signalNumber)) {
    SetDefault(signalNumber);
    GiveBackTaken();
    StopAsTheDefaultWould(signalNumber);
    TakeBackInForeground();
  }
  errno = savedErrno;
}

extern "C" void TakeBackOnContinue(int signalNumber) {
  const int savedErrno = errno;
  if (!PassedToMainThread(signalNumber)) {
    const int terminal = terminalFd >= 0 ? terminalFd : STDOUT_FILENO;
    if ((modeWanted != 0 || screenWanted != 0) && !Ours(terminal)) {
      // Continued in the background ("bg"): the terminal is the shell's.
      // Stop again as a program that sets its terminal from the background
      // stops, until it is brought to the foreground ("fg"); that continue,
      // held back until this handler returns, finds the terminal taken.
      StopAsTheDefaultWould(SIGTTOU);
    }
    TakeBackInForeground();
  }
  errno = savedErrno;
}

extern "C" void GiveBackAndEnd(int signalNumber) {
  const int savedErrno = errno;
  if (!PassedToMainThread(signalNumber)) {
    SetDefault(signalNumber);
    GiveBackTaken();
    std::raise(signalNumber);
  }
  errno = savedErrno;
}

extern "C" void NoteInterrupt(int signalNumber) {
  const int savedErrno = errno;
  if (!PassedToMainThread(signalNumber)) {
    interrupted = 1;
    // The next interrupt ends the process the default way.
    for (const int interrupt : kInterruptSignals) {
      SetHandler(interrupt, GiveBackAndEnd, kEndFlags);
    }
    Wake();
  }
  errno = savedErrno;
}

// The end of the signal handlers.

// Holds every handled signal back while the main thread changes what the
// process holds of the terminal, so that a handler sees it whole. Nothing
// in it waits: a terminal whose output is stopped must not hold a signal
// back, so the screen codes are written after it.
class Held {
 public:
  Held() { pthread_sigmask(SIG_BLOCK, &handledSignals, &previous_); }
  ~Held() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  sigset_t previous_;
};

void GiveBackAtExit();

// Started in the background ("gputrace &"), the process would read the
// shell's settings and change them under it. It stops here instead, as any
// program that sets its terminal from the background stops by default,
// until it is brought to the foreground: tcdrain changes nothing but is
// held to that rule. False when it cannot get there (its process group has
// no shell left to continue it, SIGTTOU is ignored, or an interrupt came).
bool WaitUntilForeground() {
  if (Ours(terminalFd)) {
    return true;
  }
  while (tcdrain(terminalFd) != 0 && errno == EINTR && interrupted == 0) {
  }
  return Ours(terminalFd);
}

// Puts the terminal in single-key mode: no line editing, no echo, reads
// that return at once. Signals from the keyboard still work. The settings
// given back are the ones found now, in the foreground: in the background
// they may be the shell's line editor's.
void TakeSingleKeyMode() {
  if (tcgetattr(terminalFd, &savedSettings) != 0) {
    return;
  }
  singleKeySettings = savedSettings;
  singleKeySettings.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  singleKeySettings.c_cc[VMIN] = 0;
  singleKeySettings.c_cc[VTIME] = 0;
  modeWanted = 1;
  modeTaken = 1;
  if (tcsetattr(terminalFd, TCSANOW, &singleKeySettings) != 0) {
    modeTaken = 0;
    modeWanted = 0;
  }
}

// False when the terminal never became the process's foreground.
bool TakeSingleKeyModeInForeground() {
  for (;;) {
    if (!WaitUntilForeground()) {
      return false;
    }
    const Held held;
    if (Ours(terminalFd)) {
      TakeSingleKeyMode();
      return true;
    }
    // Put in the background again since: wait once more.
  }
}

// The console's input is the controlling terminal, not standard input; a
// process without one (a service, a test run in its own session) has none.
bool OpenTerminal() {
  static bool tried = false;
  if (!tried) {
    tried = true;
    terminalFd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminalFd >= 0 && !TakeSingleKeyModeInForeground()) {
      close(terminalFd);
      terminalFd = -1;
    }
  }
  return terminalFd >= 0;
}

void DrainWakePipe() {
  char bytes[16];
  while (read(wakePipe[0], bytes, sizeof bytes) > 0) {
  }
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

void WriteToConsole(const char* text) { WriteFully(STDOUT_FILENO, text, std::strlen(text)); }

// A terminal that does not name itself, or names itself "dumb", may not
// know the alternate screen: there every pass is cleared as before.
bool KnowsAlternateScreen() {
  const char* name = std::getenv("TERM");
  return name != nullptr && *name != '\0' && std::strcmp(name, "dumb") != 0;
}

// A descriptor of standard output's terminal of the handlers' own; where
// none can be opened they fall back on standard output.
void OpenScreenForHandlers() {
  static bool tried = false;
  if (tried) {
    return;
  }
  tried = true;
  char name[PATH_MAX];
  if (ttyname_r(STDOUT_FILENO, name, sizeof name) != 0) {
    return;
  }
  const int fd = open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    screenFd = fd;
  }
}

// Outside a Held region: the codes may wait for a terminal whose output is
// stopped, and a signal meanwhile finds the screen still taken.
void LeaveAlternateScreen() {
  bool leave = false;
  {
    const Held held;
    screenWanted = 0;
    leave = screenTaken != 0 && Ours(STDOUT_FILENO);
  }
  if (leave) {
    WriteToConsole(kLeaveAlternateScreen);
    const Held held;
    screenTaken = 0;
  }
}

void GiveBackAtExit() {
  if (keystrokeSeenWaiting && Ours(terminalFd)) {
    keystrokeSeenWaiting = false;
    ConsumeOneKeystroke();
  }
  {
    const Held held;
    modeWanted = 0;
    if (modeTaken != 0 && Ours(terminalFd)) {
      tcsetattr(terminalFd, TCSANOW, &savedSettings);
      modeTaken = 0;
    }
  }
  LeaveAlternateScreen();
}

// The wake pipe, made in one step so that no descriptor of it is ever
// inherited or blocking. Without it interrupts are not caught: they end the
// process at once, which is still a way out.
void MakeWakePipe() {
  if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    wakePipe[0] = -1;
    wakePipe[1] = -1;
  }
}

}  // namespace

sigset_t HandledSignals() {
  sigset_t all;
  sigemptyset(&all);
  for (const int signalNumber : kInterruptSignals) {
    sigaddset(&all, signalNumber);
  }
  for (const int signalNumber : kEndSignals) {
    sigaddset(&all, signalNumber);
  }
  for (const int signalNumber : kStopSignals) {
    sigaddset(&all, signalNumber);
  }
  for (const int signalNumber : kCrashSignals) {
    sigaddset(&all, signalNumber);
  }
  sigaddset(&all, SIGCONT);
  return all;
}

void InstallSignalHandlers() {
  static bool installed = false;
  if (installed) {
    return;
  }
  installed = true;
  mainThread = pthread_self();
  handledSignals = HandledSignals();
  sigemptyset(&ignoredAtStart);
  for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
    struct sigaction inherited {};
    if (sigismember(&handledSignals, signalNumber) == 1 &&
        sigaction(signalNumber, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN &&
        (inherited.sa_flags & SA_SIGINFO) == 0) {
      sigaddset(&ignoredAtStart, signalNumber);
    }
  }
  MakeWakePipe();
  std::atexit(GiveBackAtExit);
  const Held held;
  for (const int signalNumber : kInterruptSignals) {
    SetHandler(signalNumber, GiveBackAndEnd, kEndFlags);
  }
  for (const int signalNumber : kEndSignals) {
    SetHandler(signalNumber, GiveBackAndEnd, kEndFlags);
  }
  for (const int signalNumber : kStopSignals) {
    SetHandler(signalNumber, GiveBackAndStop, kStopFlags);
  }
  SetHandler(SIGCONT, TakeBackOnContinue, kContinueFlags);
}

void WriteFully(int fd, const char* text, std::size_t length) {
  WriteUntilFailure(fd, text, length, true);
}

void WriteInHandler(int fd, const char* text, std::size_t length) {
  WriteUntilFailure(fd, text, length, false);
}

void GiveBack() {
  modeWanted = 0;
  screenWanted = 0;
  GiveBackTaken();
  pthread_sigmask(SIG_UNBLOCK, &handledSignals, nullptr);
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
// alternate screen is cleared every time. A terminal whose foreground is
// another process group's is not cleared at all.
void Clear() {
  if (isatty(STDOUT_FILENO) == 0) {
    return;
  }
  static const bool alternate = KnowsAlternateScreen();
  if (alternate && displayEnding) {
    LeaveAlternateScreen();
    return;
  }
  const char* codes = kClearScreen;
  {
    const Held held;
    if (!Ours(STDOUT_FILENO)) {
      return;
    }
    if (alternate && screenWanted == 0) {
      OpenScreenForHandlers();
      screenWanted = 1;
      screenTaken = 1;
      codes = kEnterAlternateScreen;
    }
  }
  WriteToConsole(codes);
}

void CatchInterrupts() {
  if (interruptsCaught || wakePipe[0] < 0) {
    return;
  }
  interruptsCaught = true;
  const Held held;
  for (const int signalNumber : kInterruptSignals) {
    SetHandler(signalNumber, NoteInterrupt, kInterruptFlags);
  }
}

bool Interrupted() {
  displayEnding = displayEnding || interrupted != 0;
  return interrupted != 0;
}

}  // namespace terminal
