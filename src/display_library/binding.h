#ifndef GPUTRACE_DISPLAY_LIBRARY_BINDING_H
#define GPUTRACE_DISPLAY_LIBRARY_BINDING_H

#include <cstdint>
#include <optional>

#include "display_library/display_library.h"
#include "output/trace_output.h"
#include "platform/platform.h"

/// The memory callback handed to the library: passes the byte count unchanged
/// to the standard heap allocator and returns its block (null when the heap
/// cannot supply it). The blocks are never freed by gputrace.
void* GPUTRACE_STDCALL AdlAllocate(std::int32_t byteCount);

/// Loads the display library ("atiadlxx.dll", else "atiadlxy.dll"), looks up
/// all seven entry points and initialises the library with AdlAllocate.
/// Returns the entry points of an initialised library, or nothing after
/// writing the failure's messages; no teardown is due in that case. The
/// module stays loaded for the rest of the process either way.
std::optional<AdlEntryPoints> BindDisplayLibrary(Platform& platform, TraceOutput& output);

/// Ends the library's use: calls ADL_Main_Control_Destroy once. Due exactly
/// once after every successful BindDisplayLibrary.
void TeardownDisplayLibrary(const AdlEntryPoints& entryPoints);

#endif  // GPUTRACE_DISPLAY_LIBRARY_BINDING_H
