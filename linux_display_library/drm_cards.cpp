#include "drm_cards.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>

extern "C" {
#include <pci/pci.h>
}

#include "non_pci_devices.h"

namespace kernel {
namespace {

constexpr char kDrmClass[] = "/sys/class/drm";
// A device by its bus and name, wherever it sits behind bridges.
constexpr char kPciDevices[] = "/sys/bus/pci/devices/";
constexpr char kPlatformDevices[] = "/sys/bus/platform/devices/";

// libpci calls its error function only for a failed allocation or wrong
// flags, and expects it not to return; its type says so in libpci's own
// words.
void FailInsideLibpci(char*, ...) PCI_NONRET;
void FailInsideLibpci(char*, ...) { std::abort(); }

// The vendor's and device's names from the PCI ID database, through the
// PCI utilities' own library; it gives a numeric form for unknown IDs.
class PciNames {
 public:
  PciNames() : access_(pci_alloc()) {
    access_->error = FailInsideLibpci;
    access_->warning = Ignore;
    access_->debug = Ignore;
    // Only the local database: no cache file in the user's home, no network.
    access_->id_lookup_mode = 0;
  }
  ~PciNames() { pci_cleanup(access_); }
  PciNames(const PciNames&) = delete;
  PciNames& operator=(const PciNames&) = delete;

  std::string Name(unsigned vendor, unsigned device) {
    // libpci shortens a name that does not fit with "..."; the record's
    // field cuts it plainly instead, so the buffer holds any database name.
    char name[1024];
    const char* found =
        pci_lookup_name(access_, name, sizeof name,
                        PCI_LOOKUP_VENDOR | PCI_LOOKUP_DEVICE | PCI_LOOKUP_NO_HWDB, vendor, device);
    return found != nullptr ? std::string(found) : std::string();
  }

 private:
  static void Ignore(char*, ...) {}

  pci_access* access_;
};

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

void FillIdentity(DrmCard& card, std::int32_t cardNumber, const std::string& pciFolder,
                  const PciIdentity& pci, PciNames& names) {
  AdapterInfoRecord& record = card.identity;
  record.size = sizeof(AdapterInfoRecord);
  record.busNumber = static_cast<std::int32_t>(card.address.bus);
  record.deviceNumber = static_cast<std::int32_t>(card.address.device);
  record.functionNumber = static_cast<std::int32_t>(card.address.function);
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
}

std::vector<std::string> ConnectorFolders(const std::string& cardFolder,
                                          const std::string& cardName) {
  std::vector<std::string> connectors;
  const std::string prefix = cardName + "-";
  for (const std::string& name : ListFolder(cardFolder).value_or(std::vector<std::string>())) {
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
      connectors.push_back(name);
    }
  }
  std::sort(connectors.begin(), connectors.end());
  for (std::string& connector : connectors) {
    connector = cardFolder + "/" + connector;
  }
  return connectors;
}

// A tempN_input of a hwmon folder, with its label.
struct TemperatureInput {
  std::int32_t number = 0;
  std::string path;   // the input's path
  std::string label;  // tempN_label without its line end; empty when none
};

std::vector<TemperatureInput> TemperatureInputs(const std::string& folder) {
  std::vector<TemperatureInput> inputs;
  for (const std::string& name : ListFolder(folder).value_or(std::vector<std::string>())) {
    if (const std::optional<std::int32_t> number = TemperatureInputNumber(name)) {
      const std::string stem = folder + "/" + name.substr(0, name.size() - sizeof "_input" + 1);
      const std::string label = ReadAttribute(stem + "_label").value_or(std::string());
      inputs.push_back({*number, folder + "/" + name, std::string(WithoutLineEnd(label))});
    }
  }
  std::sort(inputs.begin(), inputs.end(),
            [](const auto& left, const auto& right) { return left.number < right.number; });
  return inputs;
}

// The GPU's own channel: drivers label it "edge" (the die's edge) or "pkg"
// (the package, where there is no edge channel); unlabelled drivers publish
// it as temp1.
const TemperatureInput& GpuChannel(const std::vector<TemperatureInput>& inputs) {
  for (const std::string_view label : {"edge", "pkg"}) {
    for (const TemperatureInput& input : inputs) {
      if (input.label == label) {
        return input;
      }
    }
  }
  for (const TemperatureInput& input : inputs) {
    if (input.number == 1) {
      return input;
    }
  }
  return inputs.front();
}

// The GPU's channel in the lowest-numbered hwmon folder that has any
// temperature input, opened: nothing when there is no such input, a
// descriptor that is not open when it could not be opened.
std::optional<Descriptor> OpenGpuChannel(const std::string& deviceFolder) {
  const std::string hwmonFolder = deviceFolder + "/hwmon";
  for (const auto& hwmon : NumberedEntries(hwmonFolder, "hwmon")) {
    const std::vector<TemperatureInput> inputs =
        TemperatureInputs(hwmonFolder + "/" + hwmon.second);
    if (!inputs.empty()) {
      return Descriptor(OpenForReading(GpuChannel(inputs).path));
    }
  }
  return std::nullopt;
}

void OpenSensor(DrmCard& card, const std::string& deviceFolder) {
  if (std::optional<Descriptor> sensor = OpenGpuChannel(deviceFolder)) {
    card.sensor = std::move(*sensor);
    card.sensorKind = card.sensor.IsOpen() ? SensorKind::kOpen : SensorKind::kUnopenable;
  }
}

// Settled when the power files are opened: a device's power/control and
// delay change only when an administrator changes them, and reading them per
// call would cost two more reads per adapter and pass.
// A device without runtime_status never sleeps, whatever its other power
// files say, and one that is gone has none to read.
void OpenPowerFiles(DrmCard& card, const std::string& deviceFolder) {
  card.powerStatus = Descriptor(OpenForReading(deviceFolder + "/power/runtime_status"));
  if (!card.powerStatus.IsOpen()) {
    card.maySleep = false;
    card.spacing = ReadSpacing();
    return;
  }
  const std::optional<std::string> control = ReadAttribute(deviceFolder + "/power/control");
  card.maySleep = control && WithoutLineEnd(*control) == "auto";
  const std::optional<std::string> delay =
      ReadAttribute(deviceFolder + "/power/autosuspend_delay_ms");
  card.spacing =
      ReadSpacing(SpacingFor(control ? std::optional<std::string_view>(*control) : std::nullopt,
                             delay ? ParseDecimalInt32(*delay) : std::nullopt));
}

// What every adapter has of its device: the power files and the hwmon
// sensor, under the folder that outlives the driver's cardN and hwmonN.
void OpenDeviceFiles(DrmCard& card, const std::string& deviceFolder) {
  OpenPowerFiles(card, deviceFolder);
  card.hasRuntimePm = card.powerStatus.IsOpen();
  OpenSensor(card, deviceFolder);
}

// A card entry of /sys/class/drm with its device, by the kernel's names.
struct CardEntry {
  std::int32_t number = 0;
  std::string name;          // "card0"
  std::string cardFolder;    // "/sys/devices/.../drm/card0"
  std::string deviceFolder;  // "/sys/devices/..."
};

std::optional<CardEntry> ReadEntry(const std::string& name, std::int32_t number) {
  CardEntry entry{number, name, FollowLink(kDrmClass, name), std::string()};
  const std::optional<std::string> deviceLink = ReadLink(entry.cardFolder + "/device");
  if (!deviceLink) {
    return std::nullopt;
  }
  entry.deviceFolder = ResolveLinkText(entry.cardFolder, *deviceLink);
  return entry;
}

// The card of a PCI device, or of a virtio GPU under the PCI device
// `pciFolder`: the adapter is that PCI device.
std::optional<DrmCard> ReadPciCard(const CardEntry& entry, const std::string& pciFolder,
                                   PciNames& names) {
  const std::optional<PciAddress> address = ParsePciAddress(LastPathPart(pciFolder));
  if (!address || SubsystemOf(pciFolder) != "pci") {
    return std::nullopt;
  }
  const std::optional<PciIdentity> pci = ReadPciIdentity(pciFolder);
  if (!pci) {
    return std::nullopt;
  }
  DrmCard card;
  card.address = *address;
  card.adapterId = AdapterIdOf(*address);
  FillIdentity(card, entry.number, pciFolder, *pci, names);
  card.cardFolder = entry.cardFolder;
  card.connectorFolders = ConnectorFolders(entry.cardFolder, entry.name);
  card.busId = std::string(LastPathPart(pciFolder));
  card.deviceFolder = kPciDevices + card.busId;
  card.drmFolder =
      entry.deviceFolder == pciFolder ? card.deviceFolder + "/drm" : entry.deviceFolder + "/drm";
  OpenDeviceFiles(card, pciFolder);
  // NVIDIA's proprietary driver registers no hwmon device; its management
  // library is the only way to the temperature.
  if (card.sensorKind == SensorKind::kNone &&
      std::string_view(card.identity.driverPathExt) == "nvidia") {
    card.sensorKind = SensorKind::kNvml;
  }
  return card;
}

bool HasRenderNode(const std::string& deviceFolder) {
  return !NumberedEntries(deviceFolder + "/drm", "renderD").empty();
}

// The platform GPU a card stands for; its sensor is settled once every
// platform GPU is known.
DrmCard ReadPlatformCard(const CardEntry& entry, const std::string& gpuFolder) {
  DrmCard card;
  card.identity = PlatformGpuRecord(gpuFolder, entry.number);
  card.adapterId = PlatformAdapterId(LastPathPart(gpuFolder), entry.number);
  card.cardFolder = entry.cardFolder;
  card.connectorFolders = ConnectorFolders(entry.cardFolder, entry.name);
  card.deviceFolder = kPlatformDevices + std::string(LastPathPart(gpuFolder));
  card.drmFolder = kPlatformDevices + std::string(LastPathPart(entry.deviceFolder)) + "/drm";
  OpenDeviceFiles(card, gpuFolder);
  return card;
}

// A platform GPU without a hwmon temperature reads the zones tied to it;
// the only one of its machine, the GPU zones tied or not.
void FindZoneSensor(DrmCard& card, bool onlyPlatformGpu) {
  if (card.sensorKind != SensorKind::kNone) {
    return;
  }
  const std::vector<std::string> names = GpuDeviceNames(card.deviceFolder);
  card.zones = FindGpuZones(names, true);
  if (card.zones.empty() && onlyPlatformGpu) {
    card.zones = FindGpuZones(names, false);
  }
  if (!card.zones.empty()) {
    card.sensorKind = SensorKind::kZones;
  }
}

// The SoC's display controller has the connectors and no render node; the
// one GPU beside it shows what it shows.
void BorrowConnectors(DrmCard& gpu, const std::vector<CardEntry>& displayOnly) {
  if (!gpu.connectorFolders.empty()) {
    return;
  }
  for (const CardEntry& entry : displayOnly) {
    const std::vector<std::string> connectors = ConnectorFolders(entry.cardFolder, entry.name);
    gpu.connectorFolders.insert(gpu.connectorFolders.end(), connectors.begin(), connectors.end());
  }
  gpu.borrowsConnectors = !gpu.connectorFolders.empty();
}

// The cards whose device is not PCI, in ascending card number, as adapters
// appended to `cards`.
void AddNonPciCards(const std::vector<CardEntry>& entries, PciNames& names,
                    std::vector<DrmCard>& cards) {
  std::vector<DrmCard> platformGpus;
  std::vector<CardEntry> displayOnly;
  for (const CardEntry& entry : entries) {
    if (const std::optional<std::string> pciParent = VirtioGpuPciParent(entry.deviceFolder)) {
      if (std::optional<DrmCard> card = ReadPciCard(entry, *pciParent, names)) {
        cards.push_back(std::move(*card));
      }
      continue;
    }
    if (SubsystemOf(entry.deviceFolder) != "platform") {
      continue;
    }
    if (!HasRenderNode(entry.deviceFolder)) {
      displayOnly.push_back(entry);
      continue;
    }
    const std::string driver = DriverName(entry.deviceFolder);
    if (!IsPlatformGpuDriver(driver)) {
      continue;
    }
    const std::string gpuFolder = GpuDeviceOf(entry.deviceFolder, driver);
    const std::string busFolder = kPlatformDevices + std::string(LastPathPart(gpuFolder));
    const bool known =
        std::any_of(platformGpus.begin(), platformGpus.end(),
                    [&](const DrmCard& gpu) { return gpu.deviceFolder == busFolder; });
    if (!known) {
      platformGpus.push_back(ReadPlatformCard(entry, gpuFolder));
    }
  }
  const bool onlyPlatformGpu = platformGpus.size() == 1;
  for (DrmCard& gpu : platformGpus) {
    FindZoneSensor(gpu, onlyPlatformGpu);
    if (onlyPlatformGpu) {
      BorrowConnectors(gpu, displayOnly);
    }
    cards.push_back(std::move(gpu));
  }
}

bool ByPciAddress(const DrmCard& left, const DrmCard& right) {
  const auto key = [](const DrmCard& card) {
    return std::make_tuple(card.address.domain, card.address.bus, card.address.device,
                           card.address.function, card.identity.osDisplayIndex);
  };
  return key(left) < key(right);
}

std::string_view ConnectorPart(const std::string& connectorFolder) {
  const std::string_view name = LastPathPart(connectorFolder);
  const std::size_t dash = name.find('-');
  return dash == std::string_view::npos ? std::string_view() : name.substr(dash + 1);
}

bool AttributeReads(const std::string& path, std::string_view expected) {
  const std::optional<std::string> text = ReadAttribute(path);
  return text && WithoutLineEnd(*text) == expected;
}

}  // namespace

std::optional<std::vector<DrmCard>> FindDrmCards() {
  if (!ListFolder(kDrmClass)) {
    return std::nullopt;
  }
  PciNames names;
  std::vector<DrmCard> cards;
  std::vector<CardEntry> nonPci;
  for (const auto& [number, name] : NumberedEntries(kDrmClass, "card")) {
    std::optional<CardEntry> entry = ReadEntry(name, number);
    if (!entry) {
      continue;
    }
    if (SubsystemOf(entry->deviceFolder) != "pci") {
      nonPci.push_back(std::move(*entry));
    } else if (std::optional<DrmCard> card = ReadPciCard(*entry, entry->deviceFolder, names)) {
      cards.push_back(std::move(*card));
    }
  }
  std::sort(cards.begin(), cards.end(), ByPciAddress);
  AddNonPciCards(nonPci, names, cards);
  return cards;
}

bool FindSensorAgain(DrmCard& card) {
  card.sensor = Descriptor();
  card.sensor = OpenGpuChannel(card.deviceFolder).value_or(Descriptor());
  return card.sensor.IsOpen();
}

bool OpenPowerFilesAgain(DrmCard& card) {
  card.powerStatus = Descriptor();
  OpenPowerFiles(card, card.deviceFolder);
  return card.powerStatus.IsOpen();
}

std::int32_t AdapterIdOf(const PciAddress& address) {
  const std::uint32_t id =
      (address.domain << 16) | (address.bus << 8) | (address.device << 3) | address.function;
  return static_cast<std::int32_t>(id);
}

void FindCardAgainIfGone(DrmCard& card) {
  if (access(card.cardFolder.c_str(), F_OK) == 0 || errno != ENOENT) {
    return;
  }
  const std::vector<std::pair<std::int32_t, std::string>> found =
      NumberedEntries(card.drmFolder, "card");
  if (found.empty()) {
    return;
  }
  card.cardFolder = card.drmFolder + "/" + found.front().second;
  if (!card.borrowsConnectors) {
    card.connectorFolders = ConnectorFolders(card.cardFolder, found.front().second);
  }
}

std::string FirstConnectedDisplay(DrmCard& card) {
  FindCardAgainIfGone(card);
  for (const std::string& connector : card.connectorFolders) {
    if (AttributeReads(connector + "/status", "connected")) {
      return std::string(ConnectorPart(connector));
    }
  }
  return std::string();
}

bool AnyConnectorEnabled(DrmCard& card) {
  FindCardAgainIfGone(card);
  for (const std::string& connector : card.connectorFolders) {
    if (AttributeReads(connector + "/enabled", "enabled")) {
      return true;
    }
  }
  return false;
}

}  // namespace kernel
