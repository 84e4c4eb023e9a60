#include "scenario.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <istream>
#include <limits>
#include <sstream>

namespace simulated {
namespace {

// Identity of one built-in adapter; everything else in its record is fixed.
struct DefaultIdentity {
  const char* udid;
  std::int32_t busNumber;
  const char* adapterName;
  const char* displayName;
  const char* driverPath;
  const char* driverPathExt;
  const char* pnpString;
  std::int32_t id;
};

constexpr std::int32_t kDefaultVendorId = 7777;

constexpr DefaultIdentity kDefaultIdentities[] = {
    {"PCI_VEN_1E61&DEV_0480&SUBSYS_24801E61&REV_C1_4&2A9F1C3&0&0008", 3,
     "Simulated Graphics SX-480", "\\\\.\\DISPLAY1",
     "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
     "{4d36e968-e325-11ce-bfc1-08002be10318}\\0000",
     "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Video\\"
     "{5b8e2a14-7c3d-4f60-9a1e-0d2c4b6f8e31}\\0000",
     "PCI\\VEN_1E61&DEV_0480&SUBSYS_24801E61&REV_C1", 38016},
    {"PCI_VEN_1E61&DEV_0260&SUBSYS_12601E61&REV_A2_4&1B7E55D0&0&0038", 7,
     "Simulated Graphics SX-260", "\\\\.\\DISPLAY2",
     "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
     "{4d36e968-e325-11ce-bfc1-08002be10318}\\0001",
     "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Video\\"
     "{c41f7e09-2d58-4b3a-8e67-91a0f3d25b4c}\\0000",
     "PCI\\VEN_1E61&DEV_0260&SUBSYS_12601E61&REV_A2", 41729},
};

using TextArea = char[kAdlTextFieldSize];

void SetText(TextArea& field, const std::string& text) {
  std::memset(field, 0, kAdlTextFieldSize);
  std::memcpy(field, text.data(), std::min(text.size(), kMaxTextLength));
}

void FillUnterminated(TextArea& field, const std::string& text) {
  for (std::size_t i = 0; i < kAdlTextFieldSize; ++i) {
    field[i] = text[i % text.size()];
  }
}

SimulatedAdapter MakeDefaultAdapter(std::int32_t position, const DefaultIdentity& identity) {
  SimulatedAdapter adapter;
  AdapterInfoRecord& record = adapter.record;
  record.size = static_cast<std::int32_t>(sizeof(AdapterInfoRecord));
  record.adapterIndex = position;
  SetText(record.udid, identity.udid);
  record.busNumber = identity.busNumber;
  record.vendorId = kDefaultVendorId;
  SetText(record.adapterName, identity.adapterName);
  SetText(record.displayName, identity.displayName);
  record.present = 1;
  record.exist = 1;
  SetText(record.driverPath, identity.driverPath);
  SetText(record.driverPathExt, identity.driverPathExt);
  SetText(record.pnpString, identity.pnpString);
  record.osDisplayIndex = position;
  adapter.id = identity.id;
  adapter.active = 1;
  return adapter;
}

// Thrown by the line handlers; ParseScenario turns it into "file:line: what".
struct MalformedLine {
  std::string what;
};

[[noreturn]] void Reject(const std::string& what) { throw MalformedLine{what}; }

[[noreturn]] void RejectKey(const std::string& key) { Reject("unknown key '" + key + "'"); }

std::string Trim(const std::string& text) {
  const char* const whitespace = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(whitespace);
  if (first == std::string::npos) {
    return std::string();
  }
  const std::size_t last = text.find_last_not_of(whitespace);
  return text.substr(first, last - first + 1);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool AllDigits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Hand-rolled rather than std::stoi so that trailing junk, spaces and values
// just outside the 32-bit range are all rejected the same way.
std::optional<std::int32_t> ToInt32(const std::string& text) {
  const bool hasSign = !text.empty() && (text[0] == '-' || text[0] == '+');
  const std::string digits = hasSign ? text.substr(1) : text;
  if (!AllDigits(digits)) {
    return std::nullopt;
  }
  const std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t magnitude = 0;
  for (const char digit : digits) {
    magnitude = magnitude * 10 + (digit - '0');
    if (magnitude > limit) {
      return std::nullopt;
    }
  }
  const std::int64_t value = (hasSign && text[0] == '-') ? -magnitude : magnitude;
  if (value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

std::int32_t ParseNumber(const std::string& key, const std::string& value) {
  const std::optional<std::int32_t> number = ToInt32(value);
  if (!number) {
    Reject("bad number '" + value + "' for '" + key + "'");
  }
  return *number;
}

std::int32_t ParseAdapterNumber(const std::string& key, const std::string& text) {
  const std::optional<std::int32_t> number = AllDigits(text) ? ToInt32(text) : std::nullopt;
  if (!number || *number > kMaxAdapterNumber) {
    Reject("bad adapter index '" + text + "' in '" + key + "'");
  }
  return *number;
}

const std::string& CheckedText(const std::string& key, const std::string& value) {
  if (value.size() > kMaxTextLength) {
    Reject("text longer than " + std::to_string(kMaxTextLength) + " bytes for '" + key + "'");
  }
  return value;
}

std::vector<std::string> SplitOn(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream stream(text);
  std::string part;
  while (std::getline(stream, part, separator)) {
    parts.push_back(part);
  }
  if (!text.empty() && text.back() == separator) {
    parts.emplace_back();
  }
  return parts;
}

// The number after `prefix` in a "t=T" or "s=S" part of a failing entry.
std::optional<std::int32_t> TaggedNumber(const std::string& part, const std::string& prefix) {
  return StartsWith(part, prefix) ? ToInt32(part.substr(prefix.size())) : std::nullopt;
}

std::optional<TemperatureStep> ToFailureStep(const std::string& entry) {
  const std::vector<std::string> parts = SplitOn(entry, ':');
  if (parts.size() != 2 && parts.size() != 4) {
    return std::nullopt;
  }
  const std::optional<std::int32_t> status = ToInt32(parts[1]);
  if (!status) {
    return std::nullopt;
  }
  TemperatureStep step;
  step.status = *status;
  step.writesTemperature = parts.size() == 4;
  if (parts.size() == 4) {
    const std::optional<std::int32_t> temperature = TaggedNumber(parts[2], "t=");
    const std::optional<std::int32_t> size = TaggedNumber(parts[3], "s=");
    if (!temperature || !size) {
      return std::nullopt;
    }
    step.temperature = *temperature;
    step.writesSize = true;
    step.size = *size;
  }
  return step;
}

std::optional<TemperatureStep> ToTemperatureStep(const std::string& entry) {
  if (entry == "crash" || entry == "abort" || entry == "hang") {
    TemperatureStep step;
    step.crashes = entry == "crash";
    step.aborts = entry == "abort";
    step.hangs = entry == "hang";
    return step;
  }
  if (StartsWith(entry, "fail:")) {
    return ToFailureStep(entry);
  }
  const std::optional<std::int32_t> temperature = ToInt32(entry);
  if (!temperature) {
    return std::nullopt;
  }
  TemperatureStep step;
  step.temperature = *temperature;
  return step;
}

std::vector<TemperatureStep> ParseTemperatures(const std::string& key, const std::string& value) {
  std::vector<TemperatureStep> steps;
  std::istringstream entries(value);
  std::string entry;
  while (entries >> entry) {
    const std::optional<TemperatureStep> step = ToTemperatureStep(entry);
    if (!step) {
      Reject("bad temperature entry '" + entry + "' for '" + key + "'");
    }
    steps.push_back(*step);
  }
  if (steps.empty()) {
    Reject("no temperature entries for '" + key + "'");
  }
  return steps;
}

constexpr const char* kEntryPoints[] = {
    kAdlMainControlCreate,        kAdlMainControlDestroy, kAdlAdapterNumberOfAdaptersGet,
    kAdlAdapterAdapterInfoGet,    kAdlAdapterIdGet,       kAdlAdapterActiveGet,
    kAdlOverdrive5TemperatureGet,
};

constexpr const char* kPerAdapterEntryPoints[] = {
    kAdlAdapterIdGet,
    kAdlAdapterActiveGet,
    kAdlOverdrive5TemperatureGet,
};

template <std::size_t size>
const std::string& CheckedEntryPoint(const char* const (&names)[size], const std::string& kind,
                                     const std::string& key, const std::string& value) {
  if (std::find(std::begin(names), std::end(names), value) == std::end(names)) {
    Reject("unknown " + kind + "entry point '" + value + "' for '" + key + "'");
  }
  return value;
}

struct NumberField {
  const char* name;
  std::int32_t AdapterInfoRecord::*member;
};

constexpr NumberField kNumberFields[] = {
    {"size", &AdapterInfoRecord::size},
    {"index", &AdapterInfoRecord::adapterIndex},
    {"bus", &AdapterInfoRecord::busNumber},
    {"device", &AdapterInfoRecord::deviceNumber},
    {"function", &AdapterInfoRecord::functionNumber},
    {"vendor", &AdapterInfoRecord::vendorId},
    {"present", &AdapterInfoRecord::present},
    {"exist", &AdapterInfoRecord::exist},
    {"os_display_index", &AdapterInfoRecord::osDisplayIndex},
};

struct TextField {
  const char* name;
  TextArea AdapterInfoRecord::*member;
};

constexpr TextField kTextFields[] = {
    {"udid", &AdapterInfoRecord::udid},
    {"name", &AdapterInfoRecord::adapterName},
    {"display", &AdapterInfoRecord::displayName},
    {"driver_path", &AdapterInfoRecord::driverPath},
    {"driver_path_ext", &AdapterInfoRecord::driverPathExt},
    {"pnp", &AdapterInfoRecord::pnpString},
};

struct AdapterNumber {
  const char* name;
  std::int32_t SimulatedAdapter::*member;
};

constexpr AdapterNumber kAdapterNumbers[] = {
    {"id", &SimulatedAdapter::id},
    {"id.status", &SimulatedAdapter::idStatus},
    {"active", &SimulatedAdapter::active},
    {"active.status", &SimulatedAdapter::activeStatus},
};

template <typename Table, std::size_t size>
const Table* FindByName(const Table (&table)[size], const std::string& name) {
  const auto found = std::find_if(std::begin(table), std::end(table),
                                  [&name](const Table& entry) { return name == entry.name; });
  return found == std::end(table) ? nullptr : found;
}

// FIELD.unterminated: the text field FIELD, filled without a terminator.
const TextField* UnterminatedField(const std::string& field) {
  const std::string suffix = ".unterminated";
  if (field.size() <= suffix.size() ||
      field.compare(field.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return nullptr;
  }
  return FindByName(kTextFields, field.substr(0, field.size() - suffix.size()));
}

bool ApplyRecordField(AdapterInfoRecord& record, const std::string& field, const std::string& key,
                      const std::string& value) {
  if (const NumberField* number = FindByName(kNumberFields, field)) {
    record.*(number->member) = ParseNumber(key, value);
  } else if (const TextField* text = FindByName(kTextFields, field)) {
    SetText(record.*(text->member), CheckedText(key, value));
  } else if (const TextField* filled = UnterminatedField(field)) {
    if (value.empty()) {
      Reject("empty text for '" + key + "'");
    }
    FillUnterminated(record.*(filled->member), CheckedText(key, value));
  } else {
    return false;
  }
  return true;
}

bool ApplyAdapterBehaviour(SimulatedAdapter& adapter, const std::string& field,
                           const std::string& key, const std::string& value) {
  if (const AdapterNumber* number = FindByName(kAdapterNumbers, field)) {
    adapter.*(number->member) = ParseNumber(key, value);
    return true;
  }
  if (field == "temperature.size") {
    adapter.temperatureSize = ParseNumber(key, value);
    return true;
  }
  if (field == "temperatures") {
    adapter.temperatures = ParseTemperatures(key, value);
    return true;
  }
  if (field == "crash") {
    adapter.crash = CheckedEntryPoint(kPerAdapterEntryPoints, "per-adapter ", key, value);
    return true;
  }
  return false;
}

// key is "adapter.I.FIELD" with FIELD possibly containing dots itself.
void ApplyAdapterSetting(Scenario& scenario, const std::string& key, const std::string& value) {
  const std::string rest = key.substr(std::string("adapter.").size());
  const std::size_t dot = rest.find('.');
  if (dot == std::string::npos) {
    RejectKey(key);
  }
  const std::int32_t position = ParseAdapterNumber(key, rest.substr(0, dot));
  const std::string field = rest.substr(dot + 1);
  SimulatedAdapter& adapter = scenario.adapters[position];
  if (!ApplyRecordField(adapter.record, field, key, value) &&
      !ApplyAdapterBehaviour(adapter, field, key, value)) {
    RejectKey(key);
  }
}

void ApplySetting(Scenario& scenario, const std::string& key, const std::string& value) {
  if (key == "create.status") {
    scenario.createStatus = ParseNumber(key, value);
  } else if (key == "count") {
    scenario.count = ParseNumber(key, value);
  } else if (key == "count.status") {
    scenario.countStatus = ParseNumber(key, value);
  } else if (key == "info.status") {
    scenario.infoStatus = ParseNumber(key, value);
  } else if (key == "crash") {
    scenario.crash = CheckedEntryPoint(kEntryPoints, "", key, value);
  } else if (StartsWith(key, "adapter.")) {
    ApplyAdapterSetting(scenario, key, value);
  } else {
    RejectKey(key);
  }
}

void ApplyLine(Scenario& scenario, const std::string& rawLine) {
  const std::string line = Trim(rawLine);
  if (line.empty() || line[0] == '#') {
    return;
  }
  const std::size_t equals = line.find('=');
  if (equals == std::string::npos) {
    Reject("missing '=' in '" + line + "'");
  }
  ApplySetting(scenario, Trim(line.substr(0, equals)), Trim(line.substr(equals + 1)));
}

}  // namespace

Scenario DefaultScenario() {
  Scenario scenario;
  std::int32_t position = 0;
  for (const DefaultIdentity& identity : kDefaultIdentities) {
    scenario.adapters[position] = MakeDefaultAdapter(position, identity);
    ++position;
  }
  scenario.count = position;
  return scenario;
}

ScenarioParseResult ParseScenario(std::istream& text, const std::string& fileName) {
  ScenarioParseResult result{DefaultScenario(), std::string()};
  std::string line;
  for (int lineNumber = 1; std::getline(text, line); ++lineNumber) {
    try {
      ApplyLine(result.scenario, line);
    } catch (const MalformedLine& malformed) {
      result.error = fileName + ":" + std::to_string(lineNumber) + ": " + malformed.what;
      break;
    }
  }
  return result;
}

ScenarioParseResult LoadScenarioFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    const int openError = errno;
    return {DefaultScenario(), "cannot open " + path + ": " + std::strerror(openError)};
  }
  std::string content;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    content.append(buffer, got);
  }
  std::fclose(file);
  std::istringstream stream(content);
  return ParseScenario(stream, path);
}

const TemperatureStep& ScriptedStep(const std::vector<TemperatureStep>& steps,
                                    std::size_t callNumber) {
  return steps[std::min(callNumber, steps.size() - 1)];
}

std::int32_t ApplyTemperatureStep(const TemperatureStep& step,
                                  const std::optional<std::int32_t>& temperatureSize,
                                  TemperatureRecord& reading) {
  if (step.writesTemperature) {
    reading.temperature = step.temperature;
  }
  if (step.writesSize) {
    reading.size = step.size;
  } else if (step.status == kStatusOk && step.writesTemperature && temperatureSize) {
    reading.size = *temperatureSize;
  }
  return step.status;
}

}  // namespace simulated
