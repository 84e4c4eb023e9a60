// A preload library for the test beds: a read through a descriptor of a file
// that has been deleted fails with ENODEV, as a read of a sysfs attribute
// does once the kernel has removed it (a driver that let go of its device, a
// device unplugged). A test bed's files are plain files, which go on
// answering their old content after deletion; with this library in front of
// umockdev's, removing a test bed's folder looks to the program as removing
// a device looks to it on a machine. Files that are still there, and
// anything that is not a plain file, are read as usual.

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

using ReadFn = ssize_t (*)(int, void*, size_t);
using PreadFn = ssize_t (*)(int, void*, size_t, off_t);

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool IsDeletedFile(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 0;
}

// The error a read's text names, or 0 when it names none.
int ScriptedError(const void* buffer, ssize_t length) {
  const char* text = static_cast<const char*>(buffer);
  if (length < 2 || text[0] != '\0') {
    return 0;
  }
  const std::size_t size = static_cast<std::size_t>(length) - 1;
  const struct {
    const char* name;
    int error;
  } errors[] = {{"EIO", EIO}, {"EAGAIN", EAGAIN}, {"ENODATA", ENODATA}, {"EINVAL", EINVAL}};
  for (const auto& candidate : errors) {
    if (std::strlen(candidate.name) == size && std::memcmp(candidate.name, text + 1, size) == 0) {
      return candidate.error;
    }
  }
  return 0;
}

// The call as the C library makes it, but for a deleted file's descriptor
// or a file that scripts an error.
template <typename Function, typename... Rest>
ssize_t ReadUnlessDeleted(Function next, int fd, void* buffer, Rest... rest) {
  if (IsDeletedFile(fd)) {
    errno = ENODEV;
    return -1;
  }
  const ssize_t length = next(fd, buffer, rest...);
  if (const int error = ScriptedError(buffer, length)) {
    errno = error;
    return -1;
  }
  return length;
}

}  // namespace

// The C library declares these with reserved names, which are not ours to use.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)

extern "C" ssize_t read(int fd, void* buffer, size_t length) {
  static const ReadFn next = Next<ReadFn>("read");
  return ReadUnlessDeleted(next, fd, buffer, length);
}

extern "C" ssize_t pread(int fd, void* buffer, size_t length, off_t offset) {
  static const PreadFn next = Next<PreadFn>("pread");
  return ReadUnlessDeleted(next, fd, buffer, length, offset);
}

extern "C" ssize_t pread64(int fd, void* buffer, size_t length, off_t offset) {
  static const PreadFn next = Next<PreadFn>("pread64");
  return ReadUnlessDeleted(next, fd, buffer, length, offset);
}

// NOLINTEND(readability-inconsistent-declaration-parameter-name)
