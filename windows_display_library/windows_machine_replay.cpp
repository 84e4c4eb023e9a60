// windows_machine_replay MACHINE.json: loads a machine file into the scripted
// stand-in of the system, calls the library's entry points as gputrace does,
// and prints what they gave as one JSON object on standard output (the
// format is documented with the shared machine files). Exit status 0; 2 for
// a file that cannot be read or breaks the format, with a line on standard
// error naming the file and the key; 1 for anything else that went wrong.
// A test tool: it is not shipped.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "machine_file.h"
#include "scripted_system.h"
#include "windows_calls.h"

namespace {

using Json = nlohmann::ordered_json;

void* GPUTRACE_STDCALL Allocate(std::int32_t byteCount) {
  return byteCount < 0 ? nullptr : std::malloc(static_cast<std::size_t>(byteCount));
}

// A record's text area up to its first NUL byte, each byte as the JSON
// character with that code, whatever the code page.
template <std::size_t Size>
std::string Bytes(const char (&field)[Size]) {
  std::string characters;
  for (std::size_t i = 0; i < Size && field[i] != '\0'; ++i) {
    const auto byte = static_cast<unsigned char>(field[i]);
    if (byte < 0x80) {
      characters += static_cast<char>(byte);
    } else {
      characters += static_cast<char>(0xC0 | byte >> 6);
      characters += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return characters;
}

Json RecordOf(const AdapterInfoRecord& record) {
  Json json;
  json["size"] = record.size;
  json["index"] = record.adapterIndex;
  json["udid"] = Bytes(record.udid);
  json["bus"] = record.busNumber;
  json["device"] = record.deviceNumber;
  json["function"] = record.functionNumber;
  json["vendor"] = record.vendorId;
  json["name"] = Bytes(record.adapterName);
  json["display"] = Bytes(record.displayName);
  json["present"] = record.present;
  json["exist"] = record.exist;
  json["driver"] = Bytes(record.driverPath);
  json["driver_ext"] = Bytes(record.driverPathExt);
  json["pnp"] = Bytes(record.pnpString);
  json["os_display_index"] = record.osDisplayIndex;
  return json;
}

Json StatusAndValue(std::int32_t status, std::int32_t value) {
  return Json{{"status", status}, {"value", value}};
}

Json Replay(windows::Machine& machine) {
  windows::Script& script = machine.script;
  script.nowMs = 0;
  const windows::SystemFunctions system = windows::ScriptedFunctions(script);
  Json out;
  out["create"] = windows::Create(system, nullptr, Allocate, 1);
  if (out["create"] != 0) {
    // gputrace stops here, without Destroy.
    return out;
  }
  std::int32_t count = 0;
  const std::int32_t countStatus = windows::NumberOfAdapters(&count);
  out["count"] = StatusAndValue(countStatus, count);
  Json adapters = Json::array();
  if (countStatus == 0 && count > 0) {
    std::vector<AdapterInfoRecord> table(static_cast<std::size_t>(count));
    windows::AdapterInfo(table.data(),
                         count * static_cast<std::int32_t>(sizeof(AdapterInfoRecord)));
    for (std::int32_t position = 0; position < count; ++position) {
      Json adapter;
      adapter["position"] = position;
      adapter["record"] = RecordOf(table[static_cast<std::size_t>(position)]);
      std::int32_t id = 0;
      const std::int32_t idStatus = windows::AdapterId(position, &id);
      adapter["id"] = StatusAndValue(idStatus, id);
      std::int32_t active = 0;
      const std::int32_t activeStatus = windows::AdapterActive(position, &active);
      adapter["active"] = StatusAndValue(activeStatus, active);
      adapter["readings"] = Json::array();
      adapters.push_back(adapter);
    }
    for (int round = 0; round < machine.readings; ++round) {
      script.nowMs = static_cast<ULONGLONG>(round) * machine.readingIntervalMs;
      for (std::int32_t position = 0; position < count; ++position) {
        TemperatureRecord reading{0, 0};
        const std::int32_t status = windows::Temperature(position, 0, &reading);
        adapters[static_cast<std::size_t>(position)]["readings"].push_back(
            Json{{"status", status}, {"temperature", reading.temperature}, {"size", reading.size}});
      }
    }
  }
  out["adapters"] = adapters;
  out["destroy"] = windows::Destroy();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: windows_machine_replay MACHINE.json\n");
    return 2;
  }
  const std::string path = argv[1];
  try {
    windows::Machine machine = windows::LoadMachine(path);
    const std::string output = Replay(machine).dump(1, ' ', true) + "\n";
    std::fwrite(output.data(), 1, output.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const windows::MachineFileError& error) {
    std::fprintf(stderr, "windows_machine_replay: %s: %s\n", path.c_str(), error.what());
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "windows_machine_replay: %s: %s\n", path.c_str(), error.what());
    return 1;
  }
}
