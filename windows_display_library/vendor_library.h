#ifndef GPUTRACE_WINDOWS_DISPLAY_LIBRARY_VENDOR_LIBRARY_H
#define GPUTRACE_WINDOWS_DISPLAY_LIBRARY_VENDOR_LIBRARY_H

/// The graphics vendor's own display library, where the system folder has
/// one: it knows its adapters better than Windows' general answers, so every
/// entry point hands over to it.

#include <optional>

#include "display_library/display_library.h"
#include "system_functions.h"

namespace windows {

/// A loaded vendor library with all seven entry points. Movable; frees the
/// library when destroyed.
class VendorLibrary {
 public:
  VendorLibrary(HMODULE module, const AdlEntryPoints& entryPoints)
      : module_(module), entryPoints_(entryPoints) {}
  VendorLibrary(VendorLibrary&& other) noexcept;
  VendorLibrary& operator=(VendorLibrary&& other) noexcept;
  VendorLibrary(const VendorLibrary&) = delete;
  VendorLibrary& operator=(const VendorLibrary&) = delete;
  ~VendorLibrary();

  const AdlEntryPoints& EntryPoints() const { return entryPoints_; }

 private:
  HMODULE module_;
  AdlEntryPoints entryPoints_;
};

/// Looks in the system folder (system.GetSystemDirectoryW; for a 32-bit
/// program on 64-bit Windows the system redirects it to the 32-bit system
/// folder) for atiadlxx.dll, then atiadlxy.dll, and loads each by its full
/// path. A file that turns out to be the module `self` (the same module
/// handle), or that lacks one of the seven entry points, is freed again and
/// the next name is tried. Nothing when neither name gives a library.
std::optional<VendorLibrary> FindVendorLibrary(const SystemFunctions& system, HMODULE self);

}  // namespace windows

#endif  // GPUTRACE_WINDOWS_DISPLAY_LIBRARY_VENDOR_LIBRARY_H
