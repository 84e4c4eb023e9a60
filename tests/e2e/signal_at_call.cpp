// A preload library for the terminal tests: sends the process a signal at a
// chosen call, to open the moment between a system call and what gputrace
// does right after or right before it. Acts only in a program named
// gputrace, so that a shell between the test and the program counts nothing.
//
// GPUTRACE_SHIM_AT      single-key: on return of a tcsetattr that turns line
//                       editing off; own-mode: on return of one that turns
//                       it on; leave-screen: before a write (or fwrite) whose
//                       bytes leave the alternate screen
// GPUTRACE_SHIM_NTH     which of those calls, from 1 (default 1)
// GPUTRACE_SHIM_SIGNAL  the signal's number
// GPUTRACE_SHIM_FIRED   a file that gets a line once the signal is sent

#include <dlfcn.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum class At { kNothing, kSingleKey, kOwnMode, kLeaveScreen };

At at = At::kNothing;
int nth = 1;
int signalNumber = 0;
const char* firedFile = nullptr;
int seen = 0;

using TcsetattrFn = int (*)(int, int, const termios*);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using FwriteFn = size_t (*)(const void*, size_t, size_t, FILE*);
TcsetattrFn realTcsetattr = nullptr;
WriteFn realWrite = nullptr;
FwriteFn realFwrite = nullptr;

constexpr char kLeaveAlternateScreen[] = "\x1b[?1049l";

At Parse(const char* text) {
  if (text == nullptr) {
    return At::kNothing;
  }
  if (std::strcmp(text, "single-key") == 0) {
    return At::kSingleKey;
  }
  if (std::strcmp(text, "own-mode") == 0) {
    return At::kOwnMode;
  }
  return std::strcmp(text, "leave-screen") == 0 ? At::kLeaveScreen : At::kNothing;
}

__attribute__((constructor)) void Load() {
  realTcsetattr = reinterpret_cast<TcsetattrFn>(dlsym(RTLD_NEXT, "tcsetattr"));
  realWrite = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
  realFwrite = reinterpret_cast<FwriteFn>(dlsym(RTLD_NEXT, "fwrite"));
  if (std::strcmp(program_invocation_short_name, "gputrace") != 0) {
    return;
  }
  at = Parse(std::getenv("GPUTRACE_SHIM_AT"));
  const char* count = std::getenv("GPUTRACE_SHIM_NTH");
  nth = count != nullptr ? std::atoi(count) : 1;
  const char* number = std::getenv("GPUTRACE_SHIM_SIGNAL");
  signalNumber = number != nullptr ? std::atoi(number) : 0;
  firedFile = std::getenv("GPUTRACE_SHIM_FIRED");
}

// May run inside a signal handler: only async-signal-safe calls.
void Seen(At what) {
  if (what != at || ++seen != nth) {
    return;
  }
  const int savedErrno = errno;
  if (firedFile != nullptr) {
    const int fd = open(firedFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      realWrite(fd, "fired\n", 6);
      close(fd);
    }
  }
  kill(getpid(), signalNumber);
  errno = savedErrno;
}

bool LeavesScreen(const void* bytes, size_t length) {
  return memmem(bytes, length, kLeaveAlternateScreen, sizeof kLeaveAlternateScreen - 1) != nullptr;
}

}  // namespace

// The C library declares these with reserved names, which are not ours to use.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)

extern "C" int tcsetattr(int fd, int action, const termios* settings) {
  const int result = realTcsetattr(fd, action, settings);
  Seen((settings->c_lflag & ICANON) == 0 ? At::kSingleKey : At::kOwnMode);
  return result;
}

extern "C" ssize_t write(int fd, const void* bytes, size_t length) {
  if (LeavesScreen(bytes, length)) {
    Seen(At::kLeaveScreen);
  }
  return realWrite(fd, bytes, length);
}

extern "C" size_t fwrite(const void* items, size_t size, size_t count, FILE* stream) {
  if (LeavesScreen(items, size * count)) {
    Seen(At::kLeaveScreen);
  }
  return realFwrite(items, size, count, stream);
}

// NOLINTEND(readability-inconsistent-declaration-parameter-name)
