/*
 * Turns the text of a machine file into a Machine whose Script feeds the scripted system
 * functions. ParseMachine parses the JSON once, then walks it from the top down. Each entry of
 * "adapters" becomes a ScriptedDevice through ReadAdapter and ReadKernel, and each entry of
 * "displays" becomes a ScriptedDisplay through ReadDisplay. The optional "readings" and
 * "reading_interval_ms" override the Machine defaults. Every reader carries the dotted key of the
 * value it checks, so the first bad value stops the parse with a MachineFileError such as
 * "adapters[1].kernel.luid: must be text or null".
 */
#include "machine_file.h"

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

namespace windows {
namespace {

using Json = nlohmann::json;

// Far more rounds than a test needs; a larger count is a broken file, not a
// reason to run for hours.
constexpr std::int64_t kMostReadings = 100000;

// Every error message is built here, so all of them read "KEY: problem".
[[noreturn]] void Fail(const std::string& key, const std::string& what) {
  throw MachineFileError(key + ": " + what);
}

// The empty key is the file's top level, so a top-level member is named by itself ("adapters")
// rather than ".adapters".
std::string Child(const std::string& key, const char* name) {
  return key.empty() ? name : key + "." + name;
}

// For example, Element("adapters", 2) gives "adapters[2]", the prefix for every key inside that
// entry.
std::string Element(const std::string& key, std::size_t index) {
  return key + "[" + std::to_string(index) + "]";
}

// A member that must be there.
const Json& Required(const Json& object, const std::string& key, const char* name) {
  const auto member = object.find(name);
  if (member == object.end()) {
    // The error names the missing member itself, e.g. "displays[0].name: missing", not the object
    // that lacks it.
    Fail(Child(key, name), "missing");
  }
  return *member;
}

// A member that may be absent or null: nothing then.
const Json* Optional(const Json& object, const char* name) {
  const auto member = object.find(name);
  // A JSON null counts as absent, so a file can write "luid": null to mean no value.
  return member == object.end() || member->is_null() ? nullptr : &*member;
}

std::wstring Wide(const std::string& utf8, const std::string& key) {
  // MultiByteToWideChar answers 0 for empty input, which the check below would take as an error,
  // so empty text returns at once.
  if (utf8.empty()) {
    return std::wstring();
  }
  // The API takes the byte count as an int, so longer text is refused before the cast.
  if (utf8.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    Fail(key, "text too long");
  }
  const int size = static_cast<int>(utf8.size());
  // This first call has no buffer and only measures; with MB_ERR_INVALID_CHARS an invalid byte
  // sequence makes it return 0.
  const int length =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
  if (length <= 0) {
    Fail(key, "text that is not UTF-8");
  }
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  // Because the byte count is passed explicitly, no terminator is counted or written, and the
  // wstring holds exactly `length` characters.
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, wide.data(), length);
  return wide;
}

std::wstring Text(const Json& value, const std::string& key) {
  if (!value.is_string()) {
    Fail(key, "must be text");
  }
  return Wide(value.get<std::string>(), key);
}

std::int64_t Integer(const Json& value, const std::string& key, std::int64_t least,
                     std::int64_t most) {
  if (!value.is_number_integer()) {
    Fail(key, "must be a whole number");
  }
  // The upper bound is checked before converting, because an unsigned value above the int64
  // maximum would wrap negative in the cast and pass both bounds. For example,
  // 18446744073709551615 against a `most` of 4294967295 fails here with "must be at most
  // 4294967295".
  if (value.is_number_unsigned() ? value.get<std::uint64_t>() > static_cast<std::uint64_t>(most)
                                 : value.get<std::int64_t>() > most) {
    Fail(key, "must be at most " + std::to_string(most));
  }
  // Past the check an unsigned value is at most `most`, itself an int64, so the cast keeps it
  // unchanged.
  const std::int64_t number = value.is_number_unsigned()
                                  ? static_cast<std::int64_t>(value.get<std::uint64_t>())
                                  : value.get<std::int64_t>();
  if (number < least) {
    Fail(key, "must be at least " + std::to_string(least));
  }
  return number;
}

DWORD Dword(const Json& value, const std::string& key) {
  // The whole DWORD range, 0 to 4294967295, is accepted.
  return static_cast<DWORD>(Integer(value, key, 0, std::numeric_limits<DWORD>::max()));
}

const Json& List(const Json& value, const std::string& key) {
  if (!value.is_array()) {
    Fail(key, "must be a list");
  }
  return value;
}

const Json& Object(const Json& value, const std::string& key) {
  if (!value.is_object()) {
    Fail(key, "must be an object");
  }
  return value;
}

std::optional<DWORD> HexPart(const std::string& part) {
  // At most eight hex digits fit a DWORD. The character check also refuses the signs, spaces and
  // "0x" prefixes that stoul would accept.
  if (part.empty() || part.size() > 8 ||
      part.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return std::nullopt;
  }
  return static_cast<DWORD>(std::stoul(part, nullptr, 16));
}

// "HIGHPART:LOWPART" in hexadecimal.
LUID Luid(const Json& value, const std::string& key) {
  // Callers pass only non-null values, since Optional filters null; that is why the message
  // mentions null.
  if (!value.is_string()) {
    Fail(key, "must be text or null");
  }
  const std::string text = value.get<std::string>();
  const std::size_t colon = text.find(':');
  // "1:2A" gives a high part of 1 and a low part of 0x2A. A text without a colon, or with an empty
  // side, fails.
  const std::optional<DWORD> high =
      colon == std::string::npos ? std::nullopt : HexPart(text.substr(0, colon));
  const std::optional<DWORD> low =
      colon == std::string::npos ? std::nullopt : HexPart(text.substr(colon + 1));
  if (!high || !low) {
    Fail(key, "must be \"HIGHPART:LOWPART\" in hexadecimal, not \"" + text + "\"");
  }
  LUID luid{};
  luid.LowPart = *low;
  // The high part is signed, so "FFFFFFFF:0" gives a HighPart of -1.
  luid.HighPart = static_cast<LONG>(*high);
  return luid;
}

// PD_MostRecentPowerState: PowerDeviceUnspecified is 0, D0 to D3 are 1 to 4.
int PowerState(const Json& value, const std::string& key) {
  const char* const names[] = {"unspecified", "D0", "D1", "D2", "D3"};
  if (value.is_string()) {
    // The position in `names` is the value returned, so "D0" gives 1 and "unspecified" gives 0.
    // Matching is case-sensitive.
    for (int state = 0; state < 5; ++state) {
      if (value.get<std::string>() == names[state]) {
        return state;
      }
    }
  }
  // Reached for any non-text value as well as for an unknown name.
  Fail(key, "must be \"D0\", \"D1\", \"D2\", \"D3\", \"unspecified\" or null");
}

void ReadKernel(const Json& kernel, const std::string& key, ScriptedDevice& device) {
  // Called only to reject a non-object; its result is not needed.
  Object(kernel, key);
  if (const Json* luid = Optional(kernel, "luid")) {
    device.luid = Luid(*luid, Child(key, "luid"));
  }
  // Both optionals are cleared first so that an absent key means no value, whatever ScriptedDevice
  // starts with.
  device.adapterType.reset();
  if (const Json* type = Optional(kernel, "adapter_type")) {
    device.adapterType = Dword(*type, Child(key, "adapter_type"));
  }
  device.temperatureTenths.reset();
  if (const Json* temperatures = Optional(kernel, "temperatures")) {
    const std::string listKey = Child(key, "temperatures");
    // An empty list answers as a driver that reports no temperature.
    device.temperatureTenths = 0;
    // Each listed value is queued for one later performance-data query, so [450, 460] answers 450
    // and then 460 for every query after. Without the key, temperatureTenths stays empty and every
    // such query fails.
    for (std::size_t i = 0; i < List(*temperatures, listKey).size(); ++i) {
      device.laterTemperatures.push_back(Dword((*temperatures)[i], Element(listKey, i)));
    }
  }
}

ScriptedDevice ReadAdapter(const Json& adapter, const std::string& key) {
  Object(adapter, key);
  // Every adapter key is optional, and whatever is absent stays as ScriptedDevice leaves it.
  ScriptedDevice device;
  if (const Json* path = Optional(adapter, "interface_path")) {
    device.interfacePath = Text(*path, Child(key, "interface_path"));
  }
  if (const Json* instance = Optional(adapter, "instance_id")) {
    device.instanceId = Text(*instance, Child(key, "instance_id"));
  }
  if (const Json* ids = Optional(adapter, "hardware_ids")) {
    const std::string listKey = Child(key, "hardware_ids");
    for (std::size_t i = 0; i < List(*ids, listKey).size(); ++i) {
      device.hardwareIds.push_back(Text((*ids)[i], Element(listKey, i)));
    }
  }
  if (const Json* name = Optional(adapter, "friendly_name")) {
    device.friendlyName = Text(*name, Child(key, "friendly_name"));
  }
  if (const Json* description = Optional(adapter, "device_desc")) {
    device.description = Text(*description, Child(key, "device_desc"));
  }
  if (const Json* bus = Optional(adapter, "bus_number")) {
    device.bus = Dword(*bus, Child(key, "bus_number"));
  }
  if (const Json* address = Optional(adapter, "address")) {
    device.address = Dword(*address, Child(key, "address"));
  }
  if (const Json* driver = Optional(adapter, "driver")) {
    device.driverKey = Text(*driver, Child(key, "driver"));
  }
  if (const Json* power = Optional(adapter, "power_state")) {
    device.powerState = PowerState(*power, Child(key, "power_state"));
  }
  // No kernel: D3DKMTOpenAdapterFromDeviceName fails (an invalid parameter).
  device.openStatus = static_cast<NtStatus>(0xC000000D);
  if (const Json* kernel = Optional(adapter, "kernel")) {
    // A kernel entry, even an empty object, makes the open succeed.
    device.openStatus = 0;
    ReadKernel(*kernel, Child(key, "kernel"), device);
  }
  return device;
}

ScriptedDisplay ReadDisplay(const Json& display, const std::string& key) {
  Object(display, key);
  ScriptedDisplay scripted;
  // The four members read here are required. "string" is optional and is cleared first, so an
  // absent one leaves it empty.
  scripted.name = Text(Required(display, key, "name"), Child(key, "name"));
  scripted.stateFlags = Dword(Required(display, key, "state_flags"), Child(key, "state_flags"));
  scripted.id = Text(Required(display, key, "device_id"), Child(key, "device_id"));
  scripted.key = Text(Required(display, key, "device_key"), Child(key, "device_key"));
  scripted.string.clear();
  if (const Json* string = Optional(display, "string")) {
    scripted.string = Text(*string, Child(key, "string"));
  }
  // Without a luid the display cannot be opened by its name, because the scripted open skips it.
  if (const Json* luid = Optional(display, "luid")) {
    scripted.luid = Luid(*luid, Child(key, "luid"));
  }
  return scripted;
}

}  // namespace

Machine ParseMachine(const std::string& text) {
  Json file;
  try {
    // Only parse errors become MachineFileError, and the message keeps the parser's own
    // description after "not JSON: ".
    file = Json::parse(text);
  } catch (const Json::parse_error& error) {
    throw MachineFileError(std::string("not JSON: ") + error.what());
  }
  // Required and Optional look members up by name, which needs an object at the top.
  if (!file.is_object()) {
    throw MachineFileError("not a JSON object");
  }
  Machine machine;
  // Adapters are read before displays, so a file broken in both reports the adapter error.
  const Json& adapters = List(Required(file, "", "adapters"), "adapters");
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    machine.script.devices.push_back(ReadAdapter(adapters[i], Element("adapters", i)));
  }
  const Json& displays = List(Required(file, "", "displays"), "displays");
  for (std::size_t i = 0; i < displays.size(); ++i) {
    machine.script.displays.push_back(ReadDisplay(displays[i], Element("displays", i)));
  }
  if (const Json* readings = Optional(file, "readings")) {
    // The cap of kMostReadings also keeps the cast to int exact.
    machine.readings = static_cast<int>(Integer(*readings, "readings", 0, kMostReadings));
  }
  if (const Json* interval = Optional(file, "reading_interval_ms")) {
    // Bounded to the 32-bit unsigned range, 0 to 4294967295 milliseconds.
    machine.readingIntervalMs = static_cast<ULONGLONG>(
        Integer(*interval, "reading_interval_ms", 0, std::numeric_limits<std::uint32_t>::max()));
  }
  return machine;
}

Machine LoadMachine(const std::string& path) {
  // Binary mode hands the parser the bytes exactly as stored.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw MachineFileError("cannot be opened");
  }
  std::ostringstream text;
  // An empty file yields empty text, which the parser then reports as "not JSON".
  text << file.rdbuf();
  // bad() marks a read error; reaching the end of the file is not one.
  if (file.bad()) {
    throw MachineFileError("cannot be read");
  }
  return ParseMachine(text.str());
}

}  // namespace windows
