#include "app/program.h"

// gputrace takes no arguments and ignores any it is given.
int main() { return RunProgram(SystemPlatform()); }
