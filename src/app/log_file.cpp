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
  // Every line feed takes two bytes at most.
  if (stored_.size() < 2 * text.size()) {
    stored_.resize(2 * text.size());
  }
  char* end = stored_.data();
  for (std::size_t lineEnd = text.find('\n'); lineEnd != std::string_view::npos;
       lineEnd = text.find('\n')) {
    std::memcpy(end, text.data(), lineEnd);
    end += lineEnd;
    *end++ = '\r';
    *end++ = '\n';
    text.remove_prefix(lineEnd + 1);
  }
  std::memcpy(end, text.data(), text.size());
  end += text.size();
  const auto length = static_cast<std::size_t>(end - stored_.data());
  errno = 0;
  if (std::fwrite(stored_.data(), 1, length, file_) != length) {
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
