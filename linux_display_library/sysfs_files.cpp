#include "sysfs_files.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>

#include "sysfs_text.h"

namespace kernel {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = other.Release();
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

int Descriptor::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int OpenForReading(const std::string& path) { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }

// A sysfs attribute is at most a page; what discovery needs is far less.
std::optional<std::string> ReadAttribute(const std::string& path) {
  const Descriptor file(OpenForReading(path));
  if (!file.IsOpen()) {
    return std::nullopt;
  }
  char buffer[4096];
  const ssize_t length = pread(file.Get(), buffer, sizeof buffer, 0);
  // A read that fills the whole buffer may have been cut: not a value.
  if (length < 0 || static_cast<std::size_t>(length) == sizeof buffer) {
    return std::nullopt;
  }
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::optional<std::string> ReadLink(const std::string& path) {
  char target[4096];
  const ssize_t length = readlink(path.c_str(), target, sizeof target);
  if (length < 0 || static_cast<std::size_t>(length) == sizeof target) {
    return std::nullopt;
  }
  return std::string(target, static_cast<std::size_t>(length));
}

std::optional<std::vector<std::string>> ListFolder(const std::string& path) {
  DIR* folder = opendir(path.c_str());
  if (folder == nullptr) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  closedir(folder);
  return names;
}

std::vector<std::pair<std::int32_t, std::string>> NumberedEntries(const std::string& folder,
                                                                  std::string_view prefix) {
  std::vector<std::pair<std::int32_t, std::string>> entries;
  for (std::string& name : ListFolder(folder).value_or(std::vector<std::string>())) {
    if (const std::optional<std::int32_t> number = NumberAfterPrefix(name, prefix)) {
      entries.emplace_back(*number, std::move(name));
    }
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string FollowLink(const std::string& folder, const std::string& name) {
  const std::optional<std::string> target = ReadLink(folder + "/" + name);
  return target ? ResolveLinkText(folder, *target) : folder + "/" + name;
}

std::string SubsystemOf(const std::string& deviceFolder) {
  const std::optional<std::string> link = ReadLink(deviceFolder + "/subsystem");
  return link ? std::string(LastPathPart(*link)) : std::string();
}

std::string UeventValue(const std::string& deviceFolder, std::string_view key) {
  const std::string uevent = ReadAttribute(deviceFolder + "/uevent").value_or(std::string());
  for (std::size_t start = 0; start < uevent.size();) {
    const std::size_t end = std::min(uevent.find('\n', start), uevent.size());
    const std::string_view line = std::string_view(uevent).substr(start, end - start);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
    start = end + 1;
  }
  return std::string();
}

std::string DriverName(const std::string& deviceFolder) {
  if (const std::optional<std::string> link = ReadLink(deviceFolder + "/driver")) {
    return std::string(LastPathPart(*link));
  }
  return UeventValue(deviceFolder, "DRIVER");
}

}  // namespace kernel
