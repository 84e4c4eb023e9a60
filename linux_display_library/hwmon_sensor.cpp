#include "hwmon_sensor.h"

#include <algorithm>
#include <string_view>

#include "sysfs_text.h"

namespace kernel {
namespace {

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

}  // namespace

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

}  // namespace kernel
