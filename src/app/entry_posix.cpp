#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "app/program.h"

namespace {

// A standard descriptor closed by whoever started gputrace would be handed to
// the next file opened, Ati.log for one, and what is meant for the console or
// standard error would land in that file. Each closed one gets the null
// device instead; open() takes the lowest free descriptor, and every lower
// one is open by the time it is called.
void OpenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      open("/dev/null", O_RDWR);
    }
  }
}

}  // namespace

// gputrace takes no arguments and ignores any it is given.
int main() {
  OpenClosedStandardDescriptors();
  return RunProgram(SystemPlatform());
}
