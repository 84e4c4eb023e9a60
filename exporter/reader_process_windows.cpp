// The reader process on Windows: the program's own file started again, in
// a job object that ends it when the exporter's handle to the job closes
// (whichever way the exporter ends), with two anonymous pipes.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <thread>

#include "exporter/reader_process.h"
#include "exporter/reader_protocol.h"
#include "exporter/windows_text.h"

namespace {

std::string SystemError(const char* call) {
  return std::string(call) + ": " + SystemErrorText(GetLastError());
}

bool WriteAll(HANDLE handle, const char* bytes, std::size_t size) {
  while (size > 0) {
    DWORD written = 0;
    const DWORD chunk = size > 65536 ? 65536 : static_cast<DWORD>(size);
    if (!WriteFile(handle, bytes, chunk, &written, nullptr) || written == 0) {
      return false;
    }
    bytes += written;
    size -= written;
  }
  return true;
}

// One job for every reader of the process, made at the first; its handle is
// never closed by the program, so the system closes it when the process
// ends, and the job's readers end with it.
HANDLE ReaderJob() {
  static const HANDLE job = [] {
    const HANDLE made = CreateJobObjectW(nullptr, nullptr);
    if (made != nullptr) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    return made;
  }();
  return job;
}

std::wstring OwnProgram() {
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length < path.size() ? length : 0);
  return path;
}

class WindowsReaderProcess : public ReaderProcess {
 public:
  WindowsReaderProcess(HANDLE process, HANDLE input, HANDLE output)
      : process_(process),
        input_(input),
        output_(output),
        event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        chunk_(new char[kChunkSize]) {}

  ~WindowsReaderProcess() override {
    CloseInput();
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
      TerminateProcess(process_, 1);
      WaitForSingleObject(process_, INFINITE);
    }
    // With the reader gone the pipe is broken and a pending read ends; one
    // that does not, in time, keeps its block for good rather than have the
    // system write into freed memory.
    if (pending_) {
      CancelIo(output_);
      if (WaitForSingleObject(event_, 5000) == WAIT_TIMEOUT) {
        chunk_.release();
      }
    }
    CloseHandle(output_);
    CloseHandle(process_);
    CloseHandle(event_);
  }

  bool Send(char request) override { return input_ != nullptr && WriteAll(input_, &request, 1); }

  // The answers' end is overlapped, so that a wait for it can be given up
  // at the deadline. A read given up stays pending, into a block of this
  // object's own, until the reader ends and the pipe breaks: a cancel is
  // not always done at once (Wine's).
  Outcome Receive(char* buffer, std::size_t size,
                  std::chrono::steady_clock::time_point deadline) override {
    while (size > 0) {
      DWORD got = 0;
      if (!pending_) {
        ResetEvent(event_);
        reading_ = OVERLAPPED{};
        reading_.hEvent = event_;
        const DWORD asked = size < kChunkSize ? static_cast<DWORD>(size) : kChunkSize;
        if (!ReadFile(output_, chunk_.get(), asked, &got, &reading_)) {
          if (GetLastError() != ERROR_IO_PENDING) {
            return Outcome::kEnded;
          }
          pending_ = true;
        }
      }
      if (pending_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 ||
            WaitForSingleObject(event_, static_cast<DWORD>(left.count())) == WAIT_TIMEOUT) {
          return Outcome::kLate;
        }
        pending_ = false;
        if (!GetOverlappedResult(output_, &reading_, &got, FALSE)) {
          return Outcome::kEnded;
        }
      }
      if (got == 0) {
        return Outcome::kEnded;
      }
      std::memcpy(buffer, chunk_.get(), got);
      buffer += got;
      size -= got;
    }
    return Outcome::kDone;
  }

  void Kill() override { TerminateProcess(process_, 1); }

  void Finish(unsigned milliseconds) override {
    CloseInput();
    if (WaitForSingleObject(process_, milliseconds) == WAIT_TIMEOUT) {
      TerminateProcess(process_, 1);
      WaitForSingleObject(process_, INFINITE);
    }
  }

  std::string HowItEnded() override {
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    char text[32];
    std::snprintf(text, sizeof text, code >= 0xC0000000UL ? "0x%08lX" : "%lu",
                  static_cast<unsigned long>(code));
    return std::string("exit status ") + text;
  }

 private:
  void CloseInput() {
    if (input_ != nullptr) {
      CloseHandle(input_);
      input_ = nullptr;
    }
  }

  HANDLE process_;
  HANDLE input_;
  HANDLE output_;
  HANDLE event_;
  static constexpr DWORD kChunkSize = 4096;
  std::unique_ptr<char[]> chunk_;
  OVERLAPPED reading_{};
  bool pending_ = false;
};

struct Pipes {
  HANDLE requestRead = nullptr;
  HANDLE requestWrite = nullptr;
  HANDLE answerRead = nullptr;
  HANDLE answerWrite = nullptr;
  HANDLE errors = nullptr;
  ~Pipes() {
    for (HANDLE handle : {requestRead, requestWrite, answerRead, answerWrite, errors}) {
      if (handle != nullptr) {
        CloseHandle(handle);
      }
    }
  }
};

// The answers come through a named pipe of this process alone, whose
// reading end is overlapped (an anonymous pipe cannot be); the requests
// through an anonymous one. Only the reader's ends are inheritable.
bool MakePipes(Pipes& pipes, std::string& error) {
  static LONG serial = 0;
  wchar_t name[96];
  std::swprintf(name, sizeof name / sizeof name[0],
                L"\\\\.\\pipe\\gputrace-exporter-reader-%lu-%ld", GetCurrentProcessId(),
                InterlockedIncrement(&serial));
  pipes.answerRead = CreateNamedPipeW(
      name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
      nullptr);
  if (pipes.answerRead == INVALID_HANDLE_VALUE) {
    pipes.answerRead = nullptr;
    error = SystemError("CreateNamedPipeW");
    return false;
  }
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  pipes.answerWrite = CreateFileW(name, GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (pipes.answerWrite == INVALID_HANDLE_VALUE) {
    pipes.answerWrite = nullptr;
    error = SystemError("CreateFileW");
    return false;
  }
  if (!CreatePipe(&pipes.requestRead, &pipes.requestWrite, &inheritable, 0)) {
    error = SystemError("CreatePipe");
    return false;
  }
  SetHandleInformation(pipes.requestWrite, HANDLE_FLAG_INHERIT, 0);
  const HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
  if (errors != nullptr && errors != INVALID_HANDLE_VALUE) {
    DuplicateHandle(GetCurrentProcess(), errors, GetCurrentProcess(), &pipes.errors, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
  }
  return true;
}

}  // namespace

std::unique_ptr<ReaderProcess> StartReaderProcess(std::string& error) {
  const std::wstring program = OwnProgram();
  if (program.empty()) {
    error = SystemError("GetModuleFileNameW");
    return nullptr;
  }
  Pipes pipes;
  if (!MakePipes(pipes, error)) {
    return nullptr;
  }
  std::wstring commandLine = L"\"" + program + L"\" " + WideText(kReaderArgument);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = pipes.requestRead;
  startup.hStdOutput = pipes.answerWrite;
  startup.hStdError = pipes.errors;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                      nullptr, nullptr, &startup, &started)) {
    error = SystemError("CreateProcessW");
    return nullptr;
  }
  // In the job before it runs a single instruction of its own. A job that
  // cannot be had (an exporter in a job that forbids it) leaves the end of
  // its input to end it.
  const HANDLE job = ReaderJob();
  if (job != nullptr) {
    AssignProcessToJobObject(job, started.hProcess);
  }
  ResumeThread(started.hThread);
  CloseHandle(started.hThread);
  auto process = std::make_unique<WindowsReaderProcess>(started.hProcess, pipes.requestWrite,
                                                        pipes.answerRead);
  pipes.requestWrite = nullptr;
  pipes.answerRead = nullptr;
  return process;
}

// The answers' pipe is kept under a handle of its own, and the standard
// output, for the system and the C runtime alike, becomes standard error.
ReaderChannel::ReaderChannel()
    : input_(reinterpret_cast<std::intptr_t>(GetStdHandle(STD_INPUT_HANDLE))), output_(0) {
  HANDLE answers = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), GetCurrentProcess(),
                  &answers, 0, FALSE, DUPLICATE_SAME_ACCESS);
  output_ = reinterpret_cast<std::intptr_t>(answers);
  SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
  _dup2(_fileno(stderr), _fileno(stdout));
}

bool ReaderChannel::NextRequest(char& request) {
  DWORD got = 0;
  return ReadFile(reinterpret_cast<HANDLE>(input_), &request, 1, &got, nullptr) && got == 1;
}

bool ReaderChannel::Answer(const std::string& frame) {
  return WriteAll(reinterpret_cast<HANDLE>(output_), frame.data(), frame.size());
}
