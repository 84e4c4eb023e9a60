#include "app/program.h"

// The wide-character entry point. gputrace takes no arguments and ignores
// any it is given. Unlike the POSIX entry point it reopens no standard
// descriptor: the C runtime keeps descriptors 0 to 2 for the standard handles
// even when one is missing, so the log can never take their place.
int wmain(int, wchar_t*[]) { return RunProgram(SystemPlatform()); }
