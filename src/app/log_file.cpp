#include "app/log_file.h"

#include <cerrno>
#include <cstring>

namespace {

// Text is collected in pieces of this size before it goes to the file: one
// copy per message instead of one call into the C library's stream.
constexpr std::size_t kPieceSize = 8192;

// Why the file was refused, in the words "cannot create Ati.log: " is
// followed by; null where the system's own reason is due.
const char* RefusalReason(OwnFileRefusal refusal) {
  switch (refusal) {
    case OwnFileRefusal::kInUse:
      return "in use by another program";
    case OwnFileRefusal::kSymbolicLink:
      return "a symbolic link is never written through";
    case OwnFileRefusal::kOtherNames:
      return "a hard link is never written through";
    case OwnFileRefusal::kNotAFile:
      return "not a regular file";
    case OwnFileRefusal::kNone:
    case OwnFileRefusal::kSystem:
      break;
  }
  return nullptr;
}

}  // namespace

LogFile::LogFile(Platform& platform, const char* path) : pending_(kPieceSize) {
  // Binary mode with our own CR LF: the same bytes on Windows and POSIX.
  OwnFileRefusal refusal = OwnFileRefusal::kSystem;
  errno = 0;
  file_ = platform.OpenOwnFile(path, refusal);
  if (file_ == nullptr) {
    const char* const reason = RefusalReason(refusal);
    if (reason != nullptr) {
      failure_ = reason;
    } else {
      NoteFailure();
    }
    return;
  }
  // The log does its own buffering; the stream's would only copy it again.
  std::setvbuf(file_, nullptr, _IONBF, 0);
}

LogFile::~LogFile() {
  if (file_ != nullptr) {
    HandOn();
    std::fclose(file_);
  }
}

void LogFile::Write(std::string_view text) {
  if (file_ == nullptr || !failure_.empty()) {
    return;
  }
  // Every line feed takes two bytes at most.
  if (pendingLength_ + 2 * text.size() > pending_.size()) {
    HandOn();
    if (2 * text.size() > pending_.size()) {
      pending_.resize(2 * text.size());
    }
  }
  char* end = pending_.data() + pendingLength_;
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
  pendingLength_ = static_cast<std::size_t>(end - pending_.data());
}

void LogFile::Flush() { HandOn(); }

void LogFile::HandOn() {
  if (file_ == nullptr || !failure_.empty() || pendingLength_ == 0) {
    return;
  }
  errno = 0;
  if (std::fwrite(pending_.data(), 1, pendingLength_, file_) != pendingLength_ ||
      std::fflush(file_) != 0) {
    NoteFailure();
  }
  pendingLength_ = 0;
}

bool LogFile::Close() {
  if (file_ == nullptr) {
    return false;
  }
  HandOn();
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
