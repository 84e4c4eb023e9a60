#include "app/program.h"

// The wide-character entry point. gputrace takes no arguments and ignores
// any it is given.
int wmain(int, wchar_t*[]) { return RunProgram(SystemPlatform()); }
