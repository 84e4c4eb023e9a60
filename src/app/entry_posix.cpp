#include "app/program.h"
#include "platform/standard_descriptors_posix.h"

// gputrace takes no arguments and ignores any it is given.
int main() {
  OpenClosedStandardDescriptors();
  return RunProgram(SystemPlatform());
}
