// The reader process on POSIX: posix_spawn of /proc/self/exe, the program
// that runs now even if its file has since been replaced, with two pipes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "exporter/reader_process.h"
#include "exporter/reader_protocol.h"

extern char** environ;

namespace {

constexpr char kOwnProgram[] = "/proc/self/exe";

std::string SystemError(const char* call, int number) {
  return std::string(call) + ": " + std::strerror(number);
}

bool WriteAll(int descriptor, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = write(descriptor, bytes, size);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

class PosixReaderProcess : public ReaderProcess {
 public:
  PosixReaderProcess(pid_t pid, int input, int output)
      : pid_(pid), input_(input), output_(output) {}

  ~PosixReaderProcess() override {
    CloseInput();
    close(output_);
    if (!reaped_) {
      kill(pid_, SIGKILL);
      Reap(0);
    }
  }

  bool Send(char request) override { return input_ >= 0 && WriteAll(input_, &request, 1); }

  Outcome Receive(char* buffer, std::size_t size,
                  std::chrono::steady_clock::time_point deadline) override {
    while (size > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return Outcome::kLate;
      }
      pollfd waiting{output_, POLLIN, 0};
      const int ready = poll(&waiting, 1, static_cast<int>(left.count()) + 1);
      if (ready < 0 && errno != EINTR) {
        return Outcome::kEnded;
      }
      if (ready <= 0) {
        continue;
      }
      const ssize_t got = read(output_, buffer, size);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        return Outcome::kEnded;
      }
      buffer += got;
      size -= static_cast<std::size_t>(got);
    }
    return Outcome::kDone;
  }

  void Kill() override { kill(pid_, SIGKILL); }

  void Finish(unsigned milliseconds) override {
    CloseInput();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // Its output ends when it exits: wait for that, not a fixed time.
    char ignored[64];
    while (Receive(ignored, sizeof ignored, end) == Outcome::kDone) {
    }
    if (!Reap(WNOHANG)) {
      kill(pid_, SIGKILL);
      Reap(0);
    }
  }

  std::string HowItEnded() override {
    Reap(0);
    if (WIFSIGNALED(status_)) {
      return "signal " + std::to_string(WTERMSIG(status_));
    }
    return "exit status " + std::to_string(WEXITSTATUS(status_));
  }

 private:
  void CloseInput() {
    if (input_ >= 0) {
      close(input_);
      input_ = -1;
    }
  }

  // True once it has ended and been waited for; with WNOHANG false while
  // it still runs.
  bool Reap(int options) {
    while (!reaped_) {
      const pid_t ended = waitpid(pid_, &status_, options);
      if (ended == 0) {
        return false;
      }
      if (ended == pid_ || errno != EINTR) {
        reaped_ = true;
      }
    }
    return true;
  }

  pid_t pid_;
  int input_;
  int output_;
  bool reaped_ = false;
  int status_ = 0;
};

// The reader starts with the exporter's stop signals blocked, for good: a
// stop sent to the whole group (a terminal's Ctrl+C, systemd's stop of the
// unit) is the exporter's to take, and the exporter then ends its reader
// itself, rather than seeing it die under it and telling that as a crash.
// Should the exporter be killed instead, the reader ends with it (below).
// A write to an exporter that is gone ends the reader: SIGPIPE at default.
bool PrepareAttributes(posix_spawnattr_t& attributes) {
  sigset_t stops;
  sigemptyset(&stops);
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    sigaddset(&stops, number);
  }
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int number : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) {
    sigaddset(&defaults, number);
  }
  return posix_spawnattr_init(&attributes) == 0 &&
         posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) ==
             0 &&
         posix_spawnattr_setsigmask(&attributes, &stops) == 0 &&
         posix_spawnattr_setsigdefault(&attributes, &defaults) == 0;
}

}  // namespace

std::unique_ptr<ReaderProcess> StartReaderProcess(std::string& error) {
  int requests[2];
  int answers[2];
  if (pipe2(requests, O_CLOEXEC) != 0) {
    error = SystemError("pipe2", errno);
    return nullptr;
  }
  if (pipe2(answers, O_CLOEXEC) != 0) {
    error = SystemError("pipe2", errno);
    close(requests[0]);
    close(requests[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, requests[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, answers[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  pid_t pid = -1;
  int failure = PrepareAttributes(attributes) ? 0 : EINVAL;
  char program[] = "gputrace-exporter";
  char argument[sizeof kReaderArgument];
  std::memcpy(argument, kReaderArgument, sizeof kReaderArgument);
  char* arguments[] = {program, argument, nullptr};
  if (failure == 0) {
    failure = posix_spawn(&pid, kOwnProgram, &actions, &attributes, arguments, environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(requests[0]);
  close(answers[1]);
  if (failure != 0) {
    error = SystemError("posix_spawn", failure);
    close(requests[1]);
    close(answers[0]);
    return nullptr;
  }
  return std::make_unique<PosixReaderProcess>(pid, requests[1], answers[0]);
}

// SIGKILL once the exporter's thread that started it ends: a reader stuck
// in the library then ends too. If the exporter ended before this line,
// the reader now has another parent and ends at once.
ReaderChannel::ReaderChannel() : input_(STDIN_FILENO), output_(dup(STDOUT_FILENO)) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) {
    _exit(1);
  }
  fcntl(static_cast<int>(output_), F_SETFD, FD_CLOEXEC);
  dup2(STDERR_FILENO, STDOUT_FILENO);
}

bool ReaderChannel::NextRequest(char& request) {
  for (;;) {
    const ssize_t got = read(static_cast<int>(input_), &request, 1);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    return got == 1;
  }
}

bool ReaderChannel::Answer(const std::string& frame) {
  return WriteAll(static_cast<int>(output_), frame.data(), frame.size());
}
