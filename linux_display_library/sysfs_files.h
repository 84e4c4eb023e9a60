#ifndef GPUTRACE_LINUX_DISPLAY_LIBRARY_SYSFS_FILES_H
#define GPUTRACE_LINUX_DISPLAY_LIBRARY_SYSFS_FILES_H

/// The files, links and folders under /sys as the library reads them: what
/// is settled once at discovery (a whole attribute, a link, a folder's
/// entries) and the fresh read of an attribute through a descriptor opened
/// once. Every failure is an answer (nothing, or "gone"), never an
/// exception of the system's.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kernel {

/// A file descriptor opened for reading, closed with its owner.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();

  /// -1 when nothing is open.
  int Get() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  int Release();

 private:
  int fd_ = -1;
};

/// The file at `path` opened for reading (close-on-exec); -1 when it fails.
int OpenForReading(const std::string& path);

/// A whole attribute's text, read at discovery; nothing when it cannot be
/// opened or read, or fills a whole page (it may have been cut).
std::optional<std::string> ReadAttribute(const std::string& path);

/// A symbolic link's target text; nothing when `path` is no link.
std::optional<std::string> ReadLink(const std::string& path);

/// A folder's entry names but "." and "..", in no order; nothing when it
/// cannot be listed.
std::optional<std::vector<std::string>> ListFolder(const std::string& path);

/// The entries of `folder` named `prefix` and decimal digits ("hwmon3"), as
/// (number, name) in ascending number; none when it cannot be listed.
std::vector<std::pair<std::int32_t, std::string>> NumberedEntries(const std::string& folder,
                                                                  std::string_view prefix);

/// The folder a link `name` in `folder` leads to, by the kernel's names. A
/// class entry that is a folder itself (no link) stands for its own device.
std::string FollowLink(const std::string& folder, const std::string& name);

/// The last part of the device's `subsystem` link ("pci", "platform");
/// empty when it has none.
std::string SubsystemOf(const std::string& deviceFolder);

/// The value of `key` ("DRIVER") in the device's uevent; empty when the
/// line or the file is missing.
std::string UeventValue(const std::string& deviceFolder, std::string_view key);

/// The bound driver's name: the driver link's last part, else DRIVER= in
/// uevent; empty when no driver is bound.
std::string DriverName(const std::string& deviceFolder);

/// A read of an attribute's file that the kernel removed (its device or
/// driver went): ENODEV through a descriptor opened before, or ENXIO or
/// ENOENT from a driver.
inline bool IsGone(int error) { return error == ENODEV || error == ENXIO || error == ENOENT; }

/// What a read of an attribute through a descriptor opened once gave: its
/// text, or nothing, and then whether the file is gone.
struct FreshText {
  std::optional<std::string_view> text;
  bool gone = false;
};

/// The attribute's text now, into `buffer`. sysfs makes an attribute's text
/// afresh on every read from offset 0, so pread at 0 on a descriptor opened
/// once gives a fresh value each time. A value that fills the buffer may
/// have been cut short and is refused; a descriptor that is not open is a
/// file that is gone.
template <std::size_t Size>
FreshText ReadFresh(const Descriptor& file, char (&buffer)[Size]) {
  if (!file.IsOpen()) {
    return {std::nullopt, true};
  }
  const ssize_t length = pread(file.Get(), buffer, Size, 0);
  if (length < 0) {
    return {std::nullopt, IsGone(errno)};
  }
  if (static_cast<std::size_t>(length) == Size) {
    return {std::nullopt, false};
  }
  return {std::string_view(buffer, static_cast<std::size_t>(length)), false};
}

}  // namespace kernel

#endif  // GPUTRACE_LINUX_DISPLAY_LIBRARY_SYSFS_FILES_H
