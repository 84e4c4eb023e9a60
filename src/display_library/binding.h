#ifndef GPUTRACE_DISPLAY_LIBRARY_BINDING_H
#define GPUTRACE_DISPLAY_LIBRARY_BINDING_H

#include <cstdint>
#include <optional>

#include "display_library/display_library.h"
#include "display_library/early_stop.h"
#include "output/trace_output.h"
#include "platform/platform.h"

/// The memory callback handed to the library: passes the byte count unchanged
/// to the standard heap allocator and returns its block (null when the heap
/// cannot supply it). The blocks are never freed by gputrace.
void* GPUTRACE_STDCALL AdlAllocate(std::int32_t byteCount);

/// An initialised display library: its seven entry points, and the module
/// that gives them, for the line that says why a later call stopped the run.
struct BoundDisplayLibrary {
  AdlEntryPoints entryPoints;
  LibraryModule module;
};

/// Loads the display library ("atiadlxx.dll", else "atiadlxy.dll"), looks up
/// all seven entry points, then the optional GPUTRACE_Status_Meaning, and
/// initialises the library with AdlAllocate. Returns the initialised
/// library, or nothing after writing the failure's messages, and one line
/// on standard error that says why (see early_stop.h); no teardown is due
/// in that case. The module stays loaded for the rest of the process either
/// way.
std::optional<BoundDisplayLibrary> BindDisplayLibrary(Platform& platform, TraceOutput& output);

/// Ends the library's use: calls ADL_Main_Control_Destroy once. Due exactly
/// once after every successful BindDisplayLibrary.
void TeardownDisplayLibrary(const AdlEntryPoints& entryPoints);

#endif  // GPUTRACE_DISPLAY_LIBRARY_BINDING_H
