#include <windows.h>

#include <cstdio>

#include "exporter/textfile.h"
#include "exporter/windows_text.h"

namespace {

// Creates the new file for this write alone: CREATE_NEW refuses whatever is
// already there, a link included. One left behind by a process of the same
// number is removed, once.
HANDLE CreateNewFile(const std::wstring& path) {
  const auto create = [&] {
    return CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  };
  HANDLE file = create();
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS &&
      DeleteFileW(path.c_str())) {
    file = create();
  }
  return file;
}

bool FillNewFile(HANDLE file, std::string_view content) {
  while (!content.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(file, content.data(), chunk, &written, nullptr) || written == 0) {
      return false;
    }
    content.remove_prefix(written);
  }
  return FlushFileBuffers(file) != 0;
}

// A collector that is reading gputrace.prom holds it open without letting
// it be replaced: the move is tried again for a while, as such a read takes
// a few milliseconds.
bool ReplaceFile(const std::wstring& from, const std::wstring& to) {
  constexpr int kTries = 50;
  constexpr DWORD kPause = 20;
  for (int tried = 1;; ++tried) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    const DWORD error = GetLastError();
    if (tried == kTries || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)) {
      SetLastError(error);
      return false;
    }
    Sleep(kPause);
  }
}

std::string Failure(const char* call, const std::string& path) {
  return std::string(call) + "(" + path + "): " + SystemErrorText(GetLastError());
}

}  // namespace

Textfile::Textfile(std::string directory)
    : directory_(std::move(directory)),
      path_(directory_ + "\\gputrace.prom"),
      temporaryPath_(directory_ + "\\gputrace.prom." + std::to_string(GetCurrentProcessId()) +
                     ".tmp") {}

std::string Textfile::CheckFolder() const {
  const std::wstring temporary = WideText(temporaryPath_);
  const HANDLE file = CreateNewFile(temporary);
  if (file == INVALID_HANDLE_VALUE) {
    return SystemErrorText(GetLastError());
  }
  CloseHandle(file);
  DeleteFileW(temporary.c_str());
  return {};
}

std::string Textfile::Write(std::string_view content) const {
  const std::wstring temporary = WideText(temporaryPath_);
  const HANDLE file = CreateNewFile(temporary);
  if (file == INVALID_HANDLE_VALUE) {
    return Failure("CreateFileW", temporaryPath_);
  }
  const bool filled = FillNewFile(file, content);
  const std::string fillFailure = filled ? "" : Failure("WriteFile", temporaryPath_);
  CloseHandle(file);
  if (!filled) {
    DeleteFileW(temporary.c_str());
    return fillFailure;
  }
  // The move replaces the name itself, never what a link there leads to.
  if (!ReplaceFile(temporary, WideText(path_))) {
    std::string reason = Failure("MoveFileExW", temporaryPath_);
    DeleteFileW(temporary.c_str());
    return reason;
  }
  return {};
}

void Textfile::Remove() const { DeleteFileW(WideText(path_).c_str()); }
