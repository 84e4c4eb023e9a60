// Linux machines as files (see machine_file.h): each file of the folder
// named by GPUTRACE_LINUX_MACHINES becomes a umockdev test bed, and the
// library's records and first readings there must equal the file's
// `expected`. This program runs under umockdev's preload library.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kernel_calls.h"
#include "machine_file.h"

namespace kernel {
namespace {

using Json = nlohmann::json;

// The whole degrees of a first reading (the thousandths / 1000, cut), or
// what stood in the way: "none" for the no-sensor status, "fail" for any
// other failure.
Json FirstReading(std::int32_t position) {
  TemperatureRecord reading{sizeof(TemperatureRecord), 0};
  const std::int32_t status = Temperature(position, &reading);
  if (status == kStatusOk) {
    return reading.temperature / 1000;
  }
  return status == kStatusNoSensor ? "none" : "fail";
}

Json AdapterAnswers(const AdapterInfoRecord& record, std::int32_t position) {
  std::int32_t id = 0;
  std::int32_t active = 0;
  const bool answered =
      AdapterId(position, &id) == kStatusOk && AdapterActive(position, &active) == kStatusOk;
  return Json{{"id", answered ? Json(id) : Json("failed")},
              {"active", answered ? Json(active) : Json("failed")},
              {"bus", record.busNumber},
              {"device", record.deviceNumber},
              {"function", record.functionNumber},
              {"vendor", record.vendorId},
              {"name", record.adapterName},
              {"display", record.displayName},
              {"driver", record.driverPath},
              {"driver_ext", record.driverPathExt},
              {"pnp", record.pnpString},
              {"udid", record.udid},
              {"osdisplay", record.osDisplayIndex}};
}

// What the library answers on the machine now, in the form of `expected`.
Json LibraryAnswers() {
  Json answers = {{"adapters", Json::array()}, {"first_readings", Json::array()}};
  std::int32_t count = 0;
  if (Create() != kStatusOk || NumberOfAdapters(&count) != kStatusOk) {
    return "initialisation failed";
  }
  std::vector<AdapterInfoRecord> records(static_cast<std::size_t>(count));
  if (AdapterInfo(records.data(), count * static_cast<std::int32_t>(sizeof(AdapterInfoRecord))) !=
      kStatusOk) {
    return "the adapter information failed";
  }
  for (std::int32_t position = 0; position < count; ++position) {
    answers["adapters"].push_back(
        AdapterAnswers(records[static_cast<std::size_t>(position)], position));
    answers["first_readings"].push_back(FirstReading(position));
  }
  Destroy();
  return answers;
}

// Each key of `expected` against the same key of `actual`; an adapter
// whose expected record leaves out "name" must have some name.
void ExpectAnswers(const Json& expected, const Json& actual) {
  ASSERT_TRUE(actual.is_object()) << actual.dump();
  if (const auto adapters = expected.find("adapters"); adapters != expected.end()) {
    ASSERT_EQ(actual["adapters"].size(), adapters->size()) << "how many adapters";
    for (std::size_t position = 0; position < adapters->size(); ++position) {
      const Json& got = actual["adapters"][position];
      for (const auto& [key, value] : (*adapters)[position].items()) {
        EXPECT_EQ(got[key], value) << "adapter " << position << ", key " << key;
      }
      if (!(*adapters)[position].contains("name")) {
        EXPECT_NE(got["name"], "") << "adapter " << position << " has no name";
      }
    }
  }
  if (const auto readings = expected.find("first_readings"); readings != expected.end()) {
    EXPECT_EQ(actual["first_readings"], *readings) << "first readings";
  }
}

std::vector<std::filesystem::path> MachineFiles(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".json") {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(LinuxMachines, EachMachineGivesWhatItsFileExpects) {
  const char* folder = std::getenv("GPUTRACE_LINUX_MACHINES");
  ASSERT_NE(folder, nullptr) << "GPUTRACE_LINUX_MACHINES names no folder";
  const std::vector<std::filesystem::path> files = MachineFiles(folder);
  if (files.empty()) {
    GTEST_SKIP() << folder << " is absent or holds no *.json: no machine is checked";
  }
  for (const std::filesystem::path& file : files) {
    SCOPED_TRACE("machine " + file.filename().string());
    std::string text;
    Machine machine;
    try {
      text = ReadMachineFile(file.string());
      machine = ParseMachineFile(text);
    } catch (const MachineFileError& error) {
      ADD_FAILURE() << error.what();
      continue;
    }
    TestBed bed;
    ASSERT_TRUE(bed.AddMachine(machine));
    const Json answers = LibraryAnswers();
    const Json expected = Json::parse(text).value("expected", Json());
    if (!expected.is_null()) {
      ExpectAnswers(expected, answers);
    }
  }
}

TEST(MachineFile, AFileThatBreaksTheFormatIsRefusedWithTheKeyThatIsWrong) {
  const std::string device = R"({"path": "/devices/platform/gpu", "subsystem": "platform",
                                 "driver": null, "uevent": [])";
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"{", "not JSON"},
      {"[]", "the file: must be an object"},
      {"{}", "devices: missing"},
      {R"({"devices": {}})", "devices: must be a list"},
      {R"({"devices": [{"subsystem": null, "driver": null, "uevent": []}]})",
       "devices[0].path: missing"},
      {R"({"devices": [)" + device + R"(}, {"path": "gpu", "subsystem": null, "driver": null,
         "uevent": []}]})",
       "devices[1].path: must be a folder under /sys such as \"/devices/platform/gpu\""},
      {R"({"devices": [)" + device + R"(, "subsystem": 3}]})",
       "devices[0].subsystem: must be text"},
      {R"({"devices": [)" + device + R"(, "uevent": ["DRIVER"]}]})",
       "devices[0].uevent[0]: must be KEY=value"},
      {R"({"devices": [)" + device + R"(, "drm": {"card0": {"connectors": []}}}]})",
       "devices[0].drm.card0.connectors: must be an object"},
      {R"({"devices": [)" + device + R"(, "attributes": {"../x": "1"}}]})",
       "devices[0].attributes.../x: is not a file name under the folder"},
      {R"({"devices": [)" + device + R"(, "hwmon": {"hwmon0": {"temp1_input": 41000}}}]})",
       "devices[0].hwmon.hwmon0.temp1_input: must be text"},
      {R"({"devices": [], "thermal_zones": {"thermal_zone0": {"type": "gpu-thermal"}}})",
       "thermal_zones.thermal_zone0.temp: missing"},
      {R"({"devices": [], "thermal_zones": {"thermal_zone0": {"type": "gpu", "temp": null,
         "cdev": ["../x"]}}})",
       "thermal_zones.thermal_zone0.cdev[0]: \"../x\" is not a folder's name"},
      {R"({"devices": [], "cooling_devices": {"cooling_device0": {}}})",
       "cooling_devices.cooling_device0.type: missing"},
      {R"({"devices": [], "expected": []})", "expected: must be an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ParseMachineFile(c.text);
      ADD_FAILURE() << "taken";
    } catch (const MachineFileError& error) {
      EXPECT_STREQ(error.what(), c.error);
    }
  }
}

}  // namespace
}  // namespace kernel
