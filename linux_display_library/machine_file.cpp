#include "machine_file.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace kernel {
namespace {

using Json = nlohmann::json;

// Where a value sits in the file, for the error that names it.
class Key {
 public:
  explicit Key(std::string path) : path_(std::move(path)) {}
  Key operator/(const std::string& name) const {
    return Key(path_.empty() ? name : path_ + "." + name);
  }
  Key operator[](std::size_t index) const { return Key(path_ + "[" + std::to_string(index) + "]"); }
  [[noreturn]] void Reject(const std::string& why) const {
    throw MachineFileError((path_.empty() ? "the file" : path_) + ": " + why);
  }

 private:
  std::string path_;
};

const Json& ObjectAt(const Json& value, const Key& key) {
  if (!value.is_object()) {
    key.Reject("must be an object");
  }
  return value;
}

const Json& ListAt(const Json& value, const Key& key) {
  if (!value.is_array()) {
    key.Reject("must be a list");
  }
  return value;
}

std::string TextAt(const Json& value, const Key& key) {
  if (!value.is_string()) {
    key.Reject("must be text");
  }
  return value.get<std::string>();
}

// Text, or nothing for null.
std::optional<std::string> TextOrNullAt(const Json& value, const Key& key) {
  return value.is_null() ? std::nullopt : std::optional<std::string>(TextAt(value, key));
}

const Json& Member(const Json& object, const char* name, const Key& key) {
  const auto member = object.find(name);
  if (member == object.end()) {
    (key / name).Reject("missing");
  }
  return *member;
}

// A member that may be left out; null when it is.
const Json& MemberOrNull(const Json& object, const char* name) {
  static const Json kNull;
  const auto member = object.find(name);
  return member == object.end() ? kNull : *member;
}

// A name that becomes one folder: no '/', not "." or "..", not empty.
std::string FolderNameAt(const std::string& name, const Key& key) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    key.Reject("\"" + name + "\" is not a folder's name");
  }
  return name;
}

std::vector<DeviceFile> FilesAt(const Json& value, const Key& key) {
  std::vector<DeviceFile> files;
  for (const auto& [name, content] : ObjectAt(value, key).items()) {
    if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos) {
      (key / name).Reject("is not a file name under the folder");
    }
    files.emplace_back(name, TextAt(content, key / name));
  }
  return files;
}

DrmChild DrmChildAt(const std::string& name, const Json& value, const Key& key) {
  DrmChild child{FolderNameAt(name, key), {}};
  const Json& connectors = MemberOrNull(ObjectAt(value, key), "connectors");
  if (connectors.is_null()) {
    return child;
  }
  const Key connectorsKey = key / "connectors";
  for (const auto& [connector, state] : ObjectAt(connectors, connectorsKey).items()) {
    const Key connectorKey = connectorsKey / connector;
    ObjectAt(state, connectorKey);
    const std::optional<std::string> status =
        TextOrNullAt(MemberOrNull(state, "status"), connectorKey / "status");
    const std::optional<std::string> enabled =
        TextOrNullAt(MemberOrNull(state, "enabled"), connectorKey / "enabled");
    child.connectors.push_back(
        {FolderNameAt(connector, connectorKey), status.value_or(""), enabled.value_or("")});
  }
  return child;
}

MachineDevice DeviceAt(const Json& value, const Key& key) {
  ObjectAt(value, key);
  MachineDevice device;
  device.path = TextAt(Member(value, "path", key), key / "path");
  if (device.path.size() < 2 || device.path.front() != '/' || device.path.back() == '/' ||
      device.path.find("..") != std::string::npos) {
    (key / "path").Reject("must be a folder under /sys such as \"/devices/platform/gpu\"");
  }
  device.subsystem = TextOrNullAt(Member(value, "subsystem", key), key / "subsystem");
  device.driver = TextOrNullAt(Member(value, "driver", key), key / "driver");
  const Key ueventKey = key / "uevent";
  const Json& uevent = ListAt(Member(value, "uevent", key), ueventKey);
  for (std::size_t index = 0; index < uevent.size(); ++index) {
    device.uevent.push_back(TextAt(uevent[index], ueventKey[index]));
    if (device.uevent.back().find('=') == std::string::npos) {
      ueventKey[index].Reject("must be KEY=value");
    }
  }
  if (const Json& attributes = MemberOrNull(value, "attributes"); !attributes.is_null()) {
    device.attributes = FilesAt(attributes, key / "attributes");
  }
  if (const Json& drm = MemberOrNull(value, "drm"); !drm.is_null()) {
    for (const auto& [name, child] : ObjectAt(drm, key / "drm").items()) {
      device.drm.push_back(DrmChildAt(name, child, key / "drm" / name));
    }
  }
  if (const Json& hwmon = MemberOrNull(value, "hwmon"); !hwmon.is_null()) {
    for (const auto& [name, files] : ObjectAt(hwmon, key / "hwmon").items()) {
      const Key hwmonKey = key / "hwmon" / name;
      device.hwmon.emplace_back(FolderNameAt(name, hwmonKey), FilesAt(files, hwmonKey));
    }
  }
  return device;
}

MachineZone ZoneAt(const std::string& name, const Json& value, const Key& key) {
  ObjectAt(value, key);
  MachineZone zone;
  zone.name = FolderNameAt(name, key);
  zone.type = TextAt(Member(value, "type", key), key / "type");
  zone.temp = TextOrNullAt(Member(value, "temp", key), key / "temp");
  const Key cdevKey = key / "cdev";
  const Json& cdev = MemberOrNull(value, "cdev");
  if (!cdev.is_null()) {
    for (std::size_t index = 0; index < ListAt(cdev, cdevKey).size(); ++index) {
      zone.cdev.push_back(FolderNameAt(TextAt(cdev[index], cdevKey[index]), cdevKey[index]));
    }
  }
  return zone;
}

}  // namespace

Machine ParseMachineFile(const std::string& text) {
  const Json file = Json::parse(text, nullptr, false);
  if (file.is_discarded()) {
    throw MachineFileError("not JSON");
  }
  const Key top("");
  ObjectAt(file, top);
  Machine machine;
  const Json& devices = ListAt(Member(file, "devices", top), top / "devices");
  for (std::size_t index = 0; index < devices.size(); ++index) {
    machine.devices.push_back(DeviceAt(devices[index], Key("devices")[index]));
  }
  if (const Json& zones = MemberOrNull(file, "thermal_zones"); !zones.is_null()) {
    for (const auto& [name, zone] : ObjectAt(zones, Key("thermal_zones")).items()) {
      machine.zones.push_back(ZoneAt(name, zone, Key("thermal_zones") / name));
    }
  }
  if (const Json& cooling = MemberOrNull(file, "cooling_devices"); !cooling.is_null()) {
    for (const auto& [name, device] : ObjectAt(cooling, Key("cooling_devices")).items()) {
      const Key key = Key("cooling_devices") / name;
      ObjectAt(device, key);
      machine.coolingDevices.push_back(
          {FolderNameAt(name, key), TextAt(Member(device, "type", key), key / "type")});
    }
  }
  if (const Json& expected = MemberOrNull(file, "expected"); !expected.is_null()) {
    ObjectAt(expected, Key("expected"));
  }
  return machine;
}

std::string ReadMachineFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (!file.is_open() || file.bad()) {
    throw MachineFileError("cannot be read");
  }
  return text;
}

}  // namespace kernel
