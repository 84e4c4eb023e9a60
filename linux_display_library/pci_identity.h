#ifndef GPUTRACE_LINUX_DISPLAY_LIBRARY_PCI_IDENTITY_H
#define GPUTRACE_LINUX_DISPLAY_LIBRARY_PCI_IDENTITY_H

/// The identity of a PCI graphics device for the record: its IDs from its
/// identity files, and the vendor's and device's names from the PCI ID
/// database. Settled at discovery.

#include <cstdint>
#include <optional>
#include <string>

#include "display_library/display_library.h"
#include "sysfs_text.h"

struct pci_access;

namespace kernel {

/// The vendor's and device's names from the PCI ID database, through the
/// PCI utilities' own library, for the life of the object.
class PciNames {
 public:
  PciNames();
  ~PciNames();
  PciNames(const PciNames&) = delete;
  PciNames& operator=(const PciNames&) = delete;

  /// "Vendor Device [Name]", or libpci's numeric form for unknown IDs
  /// ("Device 1e61:0480"); empty when libpci gives nothing.
  std::string Name(unsigned vendor, unsigned device);

 private:
  pci_access* access_;
};

/// The record of the PCI device at `pciFolder` (the kernel's name of its
/// folder), all but its position and display name: bus, device and
/// function from `address`; the vendor ID, the PNP string
/// "PCI\VEN_vvvv&DEV_dddd&SUBSYS_ssssSSSS&REV_rr" and the names from its
/// vendor, device, subsystem_vendor, subsystem_device and revision files;
/// the driver path its folder, the extension its driver; the UDID the PNP
/// string with '_' for '\', '_' and the address; the OS display index
/// `cardNumber`. Nothing when an identity file is missing or not a
/// hexadecimal number in its range.
std::optional<AdapterInfoRecord> PciRecord(const std::string& pciFolder, const PciAddress& address,
                                           std::int32_t cardNumber, PciNames& names);

}  // namespace kernel

#endif  // GPUTRACE_LINUX_DISPLAY_LIBRARY_PCI_IDENTITY_H
