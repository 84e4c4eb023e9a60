#include "app/log_file.h"

#include <cerrno>
#include <cstring>

LogFile::LogFile(const char* path) {
  // Binary mode with our own CR LF: the same bytes on Windows and POSIX.
  file_ = std::fopen(path, "wb");
  if (file_ == nullptr) {
    NoteFailure();
  }
}

LogFile::~LogFile() {
  if (file_ != nullptr) {
    std::fclose(file_);
  }
}

void LogFile::Write(std::string_view text) {
  if (file_ == nullptr || !failure_.empty()) {
    return;
  }
  errno = 0;
  bool written = true;
  for (std::size_t lineEnd = text.find('\n'); written && lineEnd != std::string_view::npos;
       lineEnd = text.find('\n')) {
    written = std::fwrite(text.data(), 1, lineEnd, file_) == lineEnd &&
              std::fwrite("\r\n", 1, 2, file_) == 2;
    text.remove_prefix(lineEnd + 1);
  }
  if (!written || std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
    NoteFailure();
  }
}

void LogFile::Flush() {
  if (file_ == nullptr || !failure_.empty()) {
    return;
  }
  errno = 0;
  if (std::fflush(file_) != 0) {
    NoteFailure();
  }
}

bool LogFile::Close() {
  if (file_ == nullptr) {
    return false;
  }
  errno = 0;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!closed) {
    NoteFailure();
  }
  return failure_.empty();
}

void LogFile::NoteFailure() {
  if (failure_.empty()) {
    failure_ = errno != 0 ? std::strerror(errno) : "unknown error";
  }
}
