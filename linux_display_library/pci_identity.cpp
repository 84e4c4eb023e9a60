#include "pci_identity.h"

#include <cstdio>
#include <cstdlib>

extern "C" {
#include <pci/pci.h>
}

#include "sysfs_files.h"

namespace kernel {
namespace {

// libpci calls its error function only for a failed allocation or wrong
// flags, and expects it not to return; its type says so in libpci's own
// words.
void FailInsideLibpci(char*, ...) PCI_NONRET;
void FailInsideLibpci(char*, ...) { std::abort(); }

// libpci's warnings and debugging lines are not the user's business.
void Ignore(char*, ...) {}

// The PCI identity the record and the Plug and Play string are made of.
struct PciIdentity {
  std::uint32_t vendor = 0;
  std::uint32_t device = 0;
  std::uint32_t subsystemVendor = 0;
  std::uint32_t subsystemDevice = 0;
  std::uint32_t revision = 0;
};

std::optional<std::uint32_t> HexAttribute(const std::string& path, std::uint32_t maximum) {
  const std::optional<std::string> text = ReadAttribute(path);
  return text ? ParseHex(*text, maximum) : std::nullopt;
}

std::optional<PciIdentity> ReadPciIdentity(const std::string& pciFolder) {
  const auto vendor = HexAttribute(pciFolder + "/vendor", 0xFFFF);
  const auto device = HexAttribute(pciFolder + "/device", 0xFFFF);
  const auto subsystemVendor = HexAttribute(pciFolder + "/subsystem_vendor", 0xFFFF);
  const auto subsystemDevice = HexAttribute(pciFolder + "/subsystem_device", 0xFFFF);
  const auto revision = HexAttribute(pciFolder + "/revision", 0xFF);
  if (!vendor || !device || !subsystemVendor || !subsystemDevice || !revision) {
    return std::nullopt;
  }
  return PciIdentity{*vendor, *device, *subsystemVendor, *subsystemDevice, *revision};
}

}  // namespace

PciNames::PciNames() : access_(pci_alloc()) {
  access_->error = FailInsideLibpci;
  access_->warning = Ignore;
  access_->debug = Ignore;
  // Only the local database: no cache file in the user's home, no network.
  access_->id_lookup_mode = 0;
}

PciNames::~PciNames() { pci_cleanup(access_); }

std::string PciNames::Name(unsigned vendor, unsigned device) {
  // libpci shortens a name that does not fit with "..."; the record's field
  // cuts it plainly instead, so the buffer holds any database name.
  char name[1024];
  const char* found =
      pci_lookup_name(access_, name, sizeof name,
                      PCI_LOOKUP_VENDOR | PCI_LOOKUP_DEVICE | PCI_LOOKUP_NO_HWDB, vendor, device);
  return found != nullptr ? std::string(found) : std::string();
}

std::optional<AdapterInfoRecord> PciRecord(const std::string& pciFolder, const PciAddress& address,
                                           std::int32_t cardNumber, PciNames& names) {
  const std::optional<PciIdentity> identity = ReadPciIdentity(pciFolder);
  if (!identity) {
    return std::nullopt;
  }
  const PciIdentity& pci = *identity;
  AdapterInfoRecord record{};
  record.size = sizeof(AdapterInfoRecord);
  record.busNumber = static_cast<std::int32_t>(address.bus);
  record.deviceNumber = static_cast<std::int32_t>(address.device);
  record.functionNumber = static_cast<std::int32_t>(address.function);
  record.vendorId = static_cast<std::int32_t>(pci.vendor);
  record.present = 1;
  record.exist = 1;
  record.osDisplayIndex = cardNumber;
  CopyText(record.adapterName, names.Name(pci.vendor, pci.device));
  CopyText(record.driverPath, pciFolder);
  CopyText(record.driverPathExt, DriverName(pciFolder));
  char pnp[kAdlTextFieldSize];
  std::snprintf(pnp, sizeof pnp, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X&REV_%02X", pci.vendor,
                pci.device, pci.subsystemDevice, pci.subsystemVendor, pci.revision);
  CopyText(record.pnpString, pnp);
  CopyText(record.udid, UdidText(pnp, pciFolder));
  return record;
}

}  // namespace kernel
