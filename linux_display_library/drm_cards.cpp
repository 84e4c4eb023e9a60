#include "drm_cards.h"

#include <dirent.h>
#include <fcntl.h>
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

namespace kernel {
namespace {

constexpr char kDrmClass[] = "/sys/class/drm";
// A PCI device by its address, wherever it sits behind bridges.
constexpr char kPciDevices[] = "/sys/bus/pci/devices/";

int OpenForReading(const std::string& path) { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }

// A sysfs attribute is at most a page; what the identity needs is far less.
std::optional<std::string> ReadAttribute(const std::string& path) {
  const Descriptor file(OpenForReading(path));
  if (!file.IsOpen()) {
    return std::nullopt;
  }
  char buffer[4096];
  const ssize_t length = pread(file.Get(), buffer, sizeof buffer, 0);
  // A read that fills the whole buffer may have been cut: not a value.
  if (length < 0 || static_cast<std::size_t>(length) == sizeof buffer) {
    return std::nullopt;
  }
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::optional<std::string> ReadLink(const std::string& path) {
  char target[4096];
  const ssize_t length = readlink(path.c_str(), target, sizeof target);
  if (length < 0 || static_cast<std::size_t>(length) == sizeof target) {
    return std::nullopt;
  }
  return std::string(target, static_cast<std::size_t>(length));
}

std::optional<std::vector<std::string>> ListFolder(const std::string& path) {
  DIR* folder = opendir(path.c_str());
  if (folder == nullptr) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  closedir(folder);
  return names;
}

// The folder a link in `folder` leads to, by the kernel's names. A class
// entry that is a folder itself (no link) stands for its own device.
std::string FollowLink(const std::string& folder, const std::string& name) {
  const std::optional<std::string> target = ReadLink(folder + "/" + name);
  return target ? ResolveLinkText(folder, *target) : folder + "/" + name;
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool IsPciDevice(const std::string& deviceFolder) {
  const std::optional<std::string> subsystem = ReadLink(deviceFolder + "/subsystem");
  return subsystem && EndsWith(*subsystem, "/pci");
}

void CopyText(char (&field)[kAdlTextFieldSize], std::string_view text) {
  const std::size_t length = std::min(text.size(), kAdlTextFieldSize - 1);
  std::memcpy(field, text.data(), length);
  std::memset(field + length, 0, kAdlTextFieldSize - length);
}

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

// The bound driver's name: the driver link's last part, else DRIVER= in
// uevent; empty when no driver is bound.
std::string DriverName(const std::string& pciFolder) {
  if (const std::optional<std::string> link = ReadLink(pciFolder + "/driver")) {
    return std::string(LastPathPart(*link));
  }
  const std::string uevent = ReadAttribute(pciFolder + "/uevent").value_or(std::string());
  constexpr std::string_view kKey = "DRIVER=";
  for (std::size_t start = 0; start < uevent.size();) {
    const std::size_t end = std::min(uevent.find('\n', start), uevent.size());
    const std::string_view line = std::string_view(uevent).substr(start, end - start);
    if (line.substr(0, kKey.size()) == kKey) {
      return std::string(line.substr(kKey.size()));
    }
    start = end + 1;
  }
  return std::string();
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
  std::string udid = pnp;
  std::replace(udid.begin(), udid.end(), '\\', '_');
  udid += '_';
  udid += LastPathPart(pciFolder);
  CopyText(record.udid, udid);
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
std::optional<Descriptor> OpenGpuChannel(const std::string& pciFolder) {
  std::vector<std::pair<std::int32_t, std::string>> hwmons;
  const std::string hwmonFolder = pciFolder + "/hwmon";
  for (const std::string& name : ListFolder(hwmonFolder).value_or(std::vector<std::string>())) {
    if (const std::optional<std::int32_t> number = NumberAfterPrefix(name, "hwmon")) {
      hwmons.emplace_back(*number, hwmonFolder + "/" + name);
    }
  }
  std::sort(hwmons.begin(), hwmons.end());
  for (const auto& hwmon : hwmons) {
    const std::vector<TemperatureInput> inputs = TemperatureInputs(hwmon.second);
    if (!inputs.empty()) {
      return Descriptor(OpenForReading(GpuChannel(inputs).path));
    }
  }
  return std::nullopt;
}

void OpenSensor(DrmCard& card, const std::string& pciFolder) {
  if (std::optional<Descriptor> sensor = OpenGpuChannel(pciFolder)) {
    card.sensor = std::move(*sensor);
    card.sensorKind = card.sensor.IsOpen() ? SensorKind::kOpen : SensorKind::kUnopenable;
  }
}

// Settled when the power files are opened: a device's power/control and
// delay change only when an administrator changes them, and reading them per
// call would cost two more reads per adapter and pass.
// A device without runtime_status never sleeps, whatever its other power
// files say, and one that is gone has none to read.
void OpenPowerFiles(DrmCard& card, const std::string& pciFolder) {
  card.powerStatus = Descriptor(OpenForReading(pciFolder + "/power/runtime_status"));
  if (!card.powerStatus.IsOpen()) {
    card.maySleep = false;
    card.spacing = ReadSpacing();
    return;
  }
  const std::optional<std::string> control = ReadAttribute(pciFolder + "/power/control");
  card.maySleep = control && WithoutLineEnd(*control) == "auto";
  const std::optional<std::string> delay = ReadAttribute(pciFolder + "/power/autosuspend_delay_ms");
  card.spacing =
      ReadSpacing(SpacingFor(control ? std::optional<std::string_view>(*control) : std::nullopt,
                             delay ? ParseDecimalInt32(*delay) : std::nullopt));
}

std::optional<DrmCard> ReadCard(const std::string& cardName, std::int32_t cardNumber,
                                PciNames& names) {
  const std::string cardFolder = FollowLink(kDrmClass, cardName);
  const std::optional<std::string> deviceLink = ReadLink(cardFolder + "/device");
  if (!deviceLink) {
    return std::nullopt;
  }
  const std::string pciFolder = ResolveLinkText(cardFolder, *deviceLink);
  const std::optional<PciAddress> address = ParsePciAddress(LastPathPart(pciFolder));
  if (!address || !IsPciDevice(pciFolder)) {
    return std::nullopt;
  }
  const std::optional<PciIdentity> pci = ReadPciIdentity(pciFolder);
  if (!pci) {
    return std::nullopt;
  }
  DrmCard card;
  card.address = *address;
  FillIdentity(card, cardNumber, pciFolder, *pci, names);
  card.cardFolder = cardFolder;
  card.connectorFolders = ConnectorFolders(cardFolder, cardName);
  OpenPowerFiles(card, pciFolder);
  card.hasRuntimePm = card.powerStatus.IsOpen();
  card.busId = std::string(LastPathPart(pciFolder));
  card.pciFolder = kPciDevices + card.busId;
  OpenSensor(card, pciFolder);
  // NVIDIA's proprietary driver registers no hwmon device; its management
  // library is the only way to the temperature.
  if (card.sensorKind == SensorKind::kNone &&
      std::string_view(card.identity.driverPathExt) == "nvidia") {
    card.sensorKind = SensorKind::kNvml;
  }
  return card;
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

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = other.Release();
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

int Descriptor::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

std::optional<std::vector<DrmCard>> FindDrmCards() {
  const std::optional<std::vector<std::string>> entries = ListFolder(kDrmClass);
  if (!entries) {
    return std::nullopt;
  }
  PciNames names;
  std::vector<DrmCard> cards;
  for (const std::string& name : *entries) {
    const std::optional<std::int32_t> number = NumberAfterPrefix(name, "card");
    if (!number) {
      continue;
    }
    if (std::optional<DrmCard> card = ReadCard(name, *number, names)) {
      cards.push_back(std::move(*card));
    }
  }
  std::sort(cards.begin(), cards.end(), ByPciAddress);
  return cards;
}

bool FindSensorAgain(DrmCard& card) {
  card.sensor = Descriptor();
  card.sensor = OpenGpuChannel(card.pciFolder).value_or(Descriptor());
  return card.sensor.IsOpen();
}

bool OpenPowerFilesAgain(DrmCard& card) {
  card.powerStatus = Descriptor();
  OpenPowerFiles(card, card.pciFolder);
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
  const std::string drmFolder = card.pciFolder + "/drm";
  std::optional<std::pair<std::int32_t, std::string>> lowest;
  for (const std::string& name : ListFolder(drmFolder).value_or(std::vector<std::string>())) {
    const std::optional<std::int32_t> number = NumberAfterPrefix(name, "card");
    if (number && (!lowest || *number < lowest->first)) {
      lowest.emplace(*number, name);
    }
  }
  if (lowest) {
    card.cardFolder = drmFolder + "/" + lowest->second;
    card.connectorFolders = ConnectorFolders(card.cardFolder, lowest->second);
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
