#include "platform/standard_descriptors_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

// open() takes the lowest free descriptor, and every lower one is open by
// the time it is called.
void OpenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      open("/dev/null", O_RDWR);
    }
  }
}
