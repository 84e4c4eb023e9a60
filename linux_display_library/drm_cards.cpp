#include "drm_cards.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <tuple>
#include <utility>

#include "hwmon_sensor.h"
#include "non_pci_devices.h"
#include "pci_identity.h"

namespace kernel {
namespace {

constexpr char kDrmClass[] = "/sys/class/drm";
// A device by its bus and name, wherever it sits behind bridges.
constexpr char kPciDevices[] = "/sys/bus/pci/devices/";
constexpr char kPlatformDevices[] = "/sys/bus/platform/devices/";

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
  std::optional<AdapterInfoRecord> record = PciRecord(pciFolder, *address, entry.number, names);
  if (!record) {
    return std::nullopt;
  }
  DrmCard card;
  card.address = *address;
  card.adapterId = AdapterIdOf(*address);
  card.identity = *record;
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
  std::vector<DrmCard> virtioGpus;
  std::vector<DrmCard> platformGpus;
  std::vector<CardEntry> displayOnly;
  for (const CardEntry& entry : entries) {
    if (const std::optional<std::string> pciParent = VirtioGpuPciParent(entry.deviceFolder)) {
      if (std::optional<DrmCard> card = ReadPciCard(entry, *pciParent, names)) {
        virtioGpus.push_back(std::move(*card));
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
  }
  // Each list is in card number order already; merged, so are both.
  const std::size_t first = cards.size();
  std::move(virtioGpus.begin(), virtioGpus.end(), std::back_inserter(cards));
  std::move(platformGpus.begin(), platformGpus.end(), std::back_inserter(cards));
  std::inplace_merge(cards.begin() + static_cast<std::ptrdiff_t>(first),
                     cards.begin() + static_cast<std::ptrdiff_t>(first + virtioGpus.size()),
                     cards.end(), [](const DrmCard& left, const DrmCard& right) {
                       return left.identity.osDisplayIndex < right.identity.osDisplayIndex;
                     });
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
