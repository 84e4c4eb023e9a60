// The reader process on Windows: the program's own file started again, in
// a job object that ends it when the exporter's handle to the job closes
// (whichever way the exporter ends), with two anonymous pipes.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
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
      : process_(process), input_(input), output_(output) {}

  ~WindowsReaderProcess() override {
    CloseInput();
    CloseHandle(output_);
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
      TerminateProcess(process_, 1);
      WaitForSingleObject(process_, INFINITE);
    }
    CloseHandle(process_);
  }

  bool Send(char request) override {
    return input_ != nullptr && WriteAll(input_, &request, 1);
  }

  // An anonymous pipe cannot be read with a time limit: what it holds is
  // looked at first, and read only when there is something.
  Outcome Receive(char* buffer, std::size_t size,
                  std::chrono::steady_clock::time_point deadline) override {
    while (size > 0) {
      DWORD waiting = 0;
      if (!PeekNamedPipe(output_, nullptr, 0, nullptr, &waiting, nullptr)) {
        return Outcome::kEnded;
      }
      if (waiting == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
          return Outcome::kLate;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      DWORD got = 0;
      const DWORD asked = waiting < size ? waiting : static_cast<DWORD>(size);
      if (!ReadFile(output_, buffer, asked, &got, nullptr) || got == 0) {
        return Outcome::kEnded;
      }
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

// Only the reader's ends are inheritable.
bool MakePipes(Pipes& pipes, std::string& error) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!CreatePipe(&pipes.requestRead, &pipes.requestWrite, &inheritable, 0) ||
      !CreatePipe(&pipes.answerRead, &pipes.answerWrite, &inheritable, 0)) {
    error = SystemError("CreatePipe");
    return false;
  }
  SetHandleInformation(pipes.requestWrite, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(pipes.answerRead, HANDLE_FLAG_INHERIT, 0);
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
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED, nullptr, nullptr, &startup, &started)) {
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
  auto process =
      std::make_unique<WindowsReaderProcess>(started.hProcess, pipes.requestWrite, pipes.answerRead);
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
