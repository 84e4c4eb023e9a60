#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "exporter/textfile.h"

namespace {

// Creates the new file for this write alone: O_EXCL with O_NOFOLLOW refuses
// whatever is already there, a link included. One left behind by a process
// of the same number (it ended before it could remove it) is removed, once.
int CreateNewFile(const std::string& path) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(path.c_str(), kFlags, 0644);
  if (fd < 0 && errno == EEXIST && unlink(path.c_str()) == 0) {
    fd = open(path.c_str(), kFlags, 0644);
  }
  // The collector that reads the file runs as a user of its own: the file
  // is readable by all whatever the umask (it holds nothing secret).
  if (fd >= 0) {
    fchmod(fd, 0644);
  }
  return fd;
}

bool WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = write(fd, content.data(), content.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// The new file's content on the disk: written whole, flushed, closed.
bool FillNewFile(int fd, std::string_view content) {
  const bool filled = WriteAll(fd, content) && fsync(fd) == 0;
  const int reason = errno;
  const bool closed = close(fd) == 0;
  errno = filled ? errno : reason;
  return filled && closed;
}

}  // namespace

Textfile::Textfile(std::string directory)
    : directory_(std::move(directory)),
      path_(directory_ + "/gputrace.prom"),
      temporaryPath_(directory_ + "/gputrace.prom." + std::to_string(getpid()) + ".tmp") {}

std::string Textfile::CheckFolder() const {
  const int fd = CreateNewFile(temporaryPath_);
  if (fd < 0) {
    return std::strerror(errno);
  }
  close(fd);
  unlink(temporaryPath_.c_str());
  return {};
}

std::string Textfile::Write(std::string_view content) const {
  const int fd = CreateNewFile(temporaryPath_);
  if (fd < 0) {
    return "open(" + temporaryPath_ + "): " + std::strerror(errno);
  }
  if (!FillNewFile(fd, content)) {
    std::string reason = "write(" + temporaryPath_ + "): " + std::strerror(errno);
    unlink(temporaryPath_.c_str());
    return reason;
  }
  // rename() replaces the name itself: a link named gputrace.prom is
  // replaced, never written through.
  if (rename(temporaryPath_.c_str(), path_.c_str()) != 0) {
    std::string reason = "rename(" + temporaryPath_ + "): " + std::strerror(errno);
    unlink(temporaryPath_.c_str());
    return reason;
  }
  return {};
}

void Textfile::Remove() const { unlink(path_.c_str()); }
