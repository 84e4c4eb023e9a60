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
  std::string stored;
  stored.reserve(text.size() + 8);
  for (const char c : text) {
    if (c == '\n') {
      stored += '\r';
    }
    stored += c;
  }
  errno = 0;
  if (std::fwrite(stored.data(), 1, stored.size(), file_) != stored.size() ||
      std::fflush(file_) != 0) {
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
