// The adapters that are not PCI cards (the GPUs of SoCs, virtio GPUs) and
// their thermal-zone sensors, on umockdev test beds shaped like what the
// kernel publishes on such machines. This program runs under umockdev's
// preload library and removed_file_reads.cpp, which also fails the reads
// of a file that scripts an error.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kernel_calls.h"
#include "test_bed.h"

namespace kernel {
namespace {

// A platform device from the device tree, with its drm children.
MachineDevice Platform(const std::string& path, const std::string& driver,
                       const std::vector<std::string>& compatibles,
                       const std::vector<DrmChild>& drm) {
  MachineDevice device{path, "platform", driver, {"DRIVER=" + driver}, {}, drm, {}};
  std::string modalias = "of:NgpuT(null)";
  for (std::size_t index = 0; index < compatibles.size(); ++index) {
    device.uevent.push_back("OF_COMPATIBLE_" + std::to_string(index) + "=" + compatibles[index]);
    modalias += "C" + compatibles[index];
  }
  device.uevent.push_back("OF_COMPATIBLE_N=" + std::to_string(compatibles.size()));
  device.uevent.push_back("MODALIAS=" + modalias);
  return device;
}

// cardN with a render node beside it: what a GPU's driver makes.
std::vector<DrmChild> Render(int card, const std::vector<Connector>& connectors = {}) {
  return {{"card" + std::to_string(card), connectors},
          {"renderD" + std::to_string(128 + card), {}}};
}

std::vector<DrmChild> DisplayOnly(int card, const std::vector<Connector>& connectors) {
  return {{"card" + std::to_string(card), connectors}};
}

const Connector kHdmiOn{"HDMI-A-1", "connected", "enabled"};

class NonPciCards : public ::testing::Test {
 protected:
  void TearDown() override { Destroy(); }

  std::vector<AdapterInfoRecord> Records() {
    std::int32_t count = -1;
    EXPECT_EQ(NumberOfAdapters(&count), kStatusOk);
    std::vector<AdapterInfoRecord> table(static_cast<std::size_t>(count));
    EXPECT_EQ(AdapterInfo(table.data(), count * static_cast<std::int32_t>(sizeof table[0])),
              kStatusOk);
    return table;
  }

  TemperatureRecord reading_{0, -7};
  TestBed bed_;
};

TEST_F(NonPciCards, GpusOfAnyBusComeAfterThePciCardsOncePerDeviceAndDisplayOnlyCardsLendTheirs) {
  struct Adapter {
    const char* name;
    std::int32_t osDisplayIndex;
    std::int32_t id;
    const char* display;
  };
  struct Case {
    const char* name;
    std::vector<MachineDevice> devices;
    std::vector<Adapter> adapters;
  };
  const Case cases[] = {
      {"a GPU's two cards are one adapter; the unit address's low 32 bits are its ID",
       {Platform("/devices/platform/axi/1002000000.v3d", "v3d", {"brcm,2712-v3d"},
                 {{"card3", {}}, {"renderD129", {}}, {"card1", {}}})},
       {{"brcm,2712-v3d", 1, 0x02000000, ""}}},
      {"a name without a unit address: the card number is the ID",
       {Platform("/devices/platform/soc/axi:gpu", "vc4", {"brcm,bcm2835-vc4"},
                 Render(2, {kHdmiOn}))},
       {{"brcm,bcm2835-vc4", 2, 2, "HDMI-A-1"}}},
      {"render nodes that are no GPU's, and a card of a virtual device",
       {{"/devices/platform/50000000.host1x/drm",
         "host1x",
         "drm",
         {"DRIVER=drm"},
         {},
         Render(0),
         {}},
        Platform("/devices/platform/13800000.exynos-drm", "exynos-drm", {}, Render(1)),
        Platform("/devices/platform/gpu-display", "nvidia-drm", {}, Render(2)),
        {"/devices/virtual/misc/npu", std::nullopt, std::nullopt, {}, {}, {{"card3", {}}}, {}},
        Platform("/devices/platform/fde60000.gpu", "panfrost", {}, Render(4))},
       {{"panfrost", 4, static_cast<std::int32_t>(0xfde60000u), ""}}},
      {"msm_dpu stands for the Adreno device, whose own card is the same adapter",
       {Platform("/devices/platform/soc@0/ae00000.mdss/ae01000.display-controller", "msm_dpu",
                 {"qcom,sc8280xp-dpu"}, Render(0, {{"eDP-1", "connected", "enabled"}})),
        Platform("/devices/platform/soc@0/3d00000.gpu", "adreno",
                 {"qcom,adreno-690.0", "qcom,adreno"}, Render(1))},
       {{"qcom,adreno-690.0", 0, 0x3d00000, "eDP-1"}}},
      {"msm without an Adreno device is its own adapter",
       {Platform("/devices/platform/soc/5000000.display", "msm", {"qcom,mdss"}, Render(0))},
       {{"qcom,mdss", 0, 0x5000000, ""}}},
      {"two platform GPUs lend each other nothing",
       {Platform("/devices/platform/display-subsystem", "rockchip-drm", {},
                 DisplayOnly(0, {kHdmiOn})),
        Platform("/devices/platform/fb000000.gpu", "panthor", {"rockchip,rk3588-mali"}, Render(1)),
        Platform("/devices/platform/etnaviv", "etnaviv", {}, Render(2))},
       {{"rockchip,rk3588-mali", 1, static_cast<std::int32_t>(0xfb000000u), ""},
        {"etnaviv", 2, 2, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBed bed;
    ASSERT_TRUE(bed.AddMachine(Machine{c.devices, {}, {}}));
    ASSERT_EQ(Create(), kStatusOk);
    const std::vector<AdapterInfoRecord> records = Records();
    ASSERT_EQ(records.size(), c.adapters.size());
    for (std::size_t position = 0; position < records.size(); ++position) {
      EXPECT_STREQ(records[position].adapterName, c.adapters[position].name);
      EXPECT_EQ(records[position].osDisplayIndex, c.adapters[position].osDisplayIndex);
      EXPECT_STREQ(records[position].displayName, c.adapters[position].display);
      std::int32_t id = -1;
      EXPECT_EQ(AdapterId(static_cast<std::int32_t>(position), &id), kStatusOk);
      EXPECT_EQ(id, c.adapters[position].id);
    }
  }
}

TEST_F(NonPciCards, PciCardsComeFirstThenEveryOtherCardByItsNumber) {
  PciCard pci;
  pci.card = 2;
  ASSERT_TRUE(bed_.Add(RecordOf(pci)));
  const MachineDevice virtioPci{"/devices/pci0000:00/0000:00:05.0",
                                "pci",
                                "virtio-pci",
                                {"DRIVER=virtio-pci"},
                                {{"vendor", "0x1af4\n"},
                                 {"device", "0x1050\n"},
                                 {"subsystem_vendor", "0x1af4\n"},
                                 {"subsystem_device", "0x1100\n"},
                                 {"revision", "0x01\n"}},
                                {},
                                {}};
  const MachineDevice virtio{"/devices/pci0000:00/0000:00:05.0/virtio1",
                             "virtio",
                             "virtio_gpu",
                             {"DRIVER=virtio_gpu"},
                             {},
                             Render(3),
                             {}};
  ASSERT_TRUE(bed_.AddMachine({{virtioPci, virtio,
                                Platform("/devices/platform/fde60000.gpu", "panfrost",
                                         {"rockchip,rk3568-mali"}, Render(1))},
                               {},
                               {}}));
  ASSERT_EQ(Create(), kStatusOk);
  const std::vector<AdapterInfoRecord> records = Records();
  ASSERT_EQ(records.size(), 3u);
  const char* const drivers[] = {"i915", "panfrost", "virtio-pci"};
  const std::int32_t cards[] = {2, 1, 3};
  for (std::size_t position = 0; position < records.size(); ++position) {
    EXPECT_STREQ(records[position].driverPathExt, drivers[position]);
    EXPECT_EQ(records[position].osDisplayIndex, cards[position]);
  }
  EXPECT_EQ(records[2].busNumber, 0);
  EXPECT_EQ(records[2].deviceNumber, 5);
}

// Every zone of these machines is a GPU zone by its type; what ties it to
// which GPU is its cooling device.
MachineZone Zone(int number, const std::string& type, const std::string& temp,
                 const std::vector<std::string>& cdev = {}) {
  return {"thermal_zone" + std::to_string(number), type, temp, cdev};
}

TEST_F(NonPciCards, TheSensorIsTheGpusHwmonElseItsZonesNeverAnotherBlocks) {
  const MachineDevice panfrost =
      Platform("/devices/platform/fde60000.gpu", "panfrost", {"rockchip,rk3568-mali"}, Render(0));
  const MachineDevice lima = Platform("/devices/platform/1c40000.gpu", "lima", {}, Render(1));
  const std::vector<MachineCoolingDevice> cooling = {{"cooling_device0", "devfreq-fde60000.gpu"},
                                                     {"cooling_device1", "thermal-devfreq-0"},
                                                     {"cooling_device2", "cpufreq-cpu0"}};
  struct Expected {
    std::int32_t status;
    std::int32_t temperature;
  };
  struct Case {
    const char* name;
    std::vector<MachineDevice> devices;
    std::vector<MachineZone> zones;
    std::vector<Expected> readings;
  };
  MachineDevice withHwmon = panfrost;
  withHwmon.hwmon = {
      {"hwmon2",
       {{"temp1_input", "50000\n"}, {"temp2_input", "47000\n"}, {"temp2_label", "edge\n"}}}};
  MachineDevice voltageOnly = panfrost;
  voltageOnly.hwmon = {{"hwmon0", {{"in0_input", "950\n"}}}};
  const Case cases[] = {
      {"a hwmon temperature first, by the edge rule",
       {withHwmon},
       {Zone(0, "gpu-thermal", "60000", {"cooling_device0"})},
       {{kStatusOk, 47000}}},
      {"a hwmon without temperature: the tied zones, the hottest",
       {voltageOnly},
       {Zone(0, "gpu0-thermal", "51000", {"cooling_device0"}),
        Zone(1, "GPU1-thermal", "53500", {"cooling_device2", "cooling_device0"}),
        Zone(2, "gpu2-thermal", "52000", {"cooling_device0"})},
       {{kStatusOk, 53500}}},
      {"tied zones before untied ones",
       {panfrost},
       {Zone(0, "gpu-top-thermal", "58000"),
        Zone(1, "gpu-bottom-thermal", "44000", {"cooling_device0"})},
       {{kStatusOk, 44000}}},
      {"the only GPU takes its untied zones",
       {panfrost},
       {Zone(0, "gpu_thermal", "46000", {"cooling_device2"}), Zone(1, "gpu", "45000")},
       {{kStatusOk, 46000}}},
      {"CPU, SoC and memory zones never, even tied",
       {panfrost},
       {Zone(0, "cpu-thermal", "61000", {"cooling_device0"}),
        Zone(1, "soc-gpu-thermal", "62000", {"cooling_device0"}),
        Zone(2, "ddr-thermal", "63000", {"cooling_device0"})},
       {{kStatusNoSensor, -7}}},
      {"two GPUs: each only its tied zones; an older kernel's devfreq ties to each",
       {panfrost, lima},
       {Zone(0, "gpu-thermal", "48000", {"cooling_device0"}), Zone(1, "gpu1-thermal", "70000"),
        Zone(2, "gpu2-thermal", "49000", {"cooling_device1"})},
       {{kStatusOk, 49000}, {kStatusOk, 49000}}},
      {"two GPUs without tied zones: none",
       {panfrost, lima},
       {Zone(0, "gpu-thermal", "48000")},
       {{kStatusNoSensor, -7}, {kStatusNoSensor, -7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestBed bed;
    ASSERT_TRUE(bed.AddMachine(Machine{c.devices, c.zones, cooling}));
    ASSERT_EQ(Create(), kStatusOk);
    for (std::size_t position = 0; position < c.readings.size(); ++position) {
      TemperatureRecord reading{0, -7};
      EXPECT_EQ(Temperature(static_cast<std::int32_t>(position), &reading),
                c.readings[position].status);
      EXPECT_EQ(reading.temperature, c.readings[position].temperature);
    }
    // Each case is another machine: its use ends here, or a Create on the
    // next would keep the cards found again at the same folders.
    Destroy();
  }
}

TEST_F(NonPciCards, EtnavivsZonesAreTiedThroughItsCoresNames) {
  const MachineDevice etnaviv = Platform("/devices/platform/etnaviv", "etnaviv", {}, Render(0));
  const MachineDevice other = Platform("/devices/platform/1c40000.gpu", "lima", {}, Render(1));
  ASSERT_TRUE(bed_.AddMachine({{etnaviv, other},
                               {Zone(0, "gpu-thermal", "47000", {"cooling_device0"})},
                               {{"cooling_device0", "38000000.gpu"}}}));
  // The driver's folder lists every device bound to it, its cores too.
  const std::filesystem::path driver = bed_.RealPath("/sys/bus/platform/drivers/etnaviv");
  std::filesystem::create_directories(driver);
  std::filesystem::create_directory_symlink("../../../../devices/platform/etnaviv",
                                            driver / "etnaviv");
  std::filesystem::create_directory_symlink("../../../../devices/platform/soc/38000000.gpu",
                                            driver / "38000000.gpu");
  ASSERT_EQ(Create(), kStatusOk);
  EXPECT_EQ(Temperature(0, &reading_), kStatusOk);
  EXPECT_EQ(reading_.temperature, 47000);
  EXPECT_EQ(Temperature(1, &reading_), kStatusNoSensor);
}

// One GPU with two tied zones, of 45 and 52 degrees.
class Zones : public NonPciCards {
 protected:
  void SetUp() override {
    MachineDevice gpu =
        Platform("/devices/platform/17000000.gpu", "panfrost", {"vendor,soc-mali"}, Render(0));
    gpu.attributes = {{"power/runtime_status", "suspended\n"}};
    ASSERT_TRUE(bed_.AddMachine(
        {{gpu},
         {Zone(0, "cpu-thermal", "70000"), Zone(1, "gpu0-thermal", "45000", {"cooling_device0"}),
          Zone(2, "gpu1-thermal", "52000", {"cooling_device0"})},
         {{"cooling_device0", "devfreq-17000000.gpu"}}}));
    ASSERT_EQ(Create(), kStatusOk);
  }

  static std::string Temp(int zone) {
    return "/sys/devices/virtual/thermal/thermal_zone" + std::to_string(zone) + "/temp";
  }
};

TEST_F(Zones, AZoneThatFailsIsLeftOutAndNoneReadIsUnreadable) {
  struct Case {
    std::string zone1;
    std::string zone2;
    std::int32_t status;
    std::int32_t temperature;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"45000\n", "52000\n", kStatusOk, 52000},
      {"45000\n", "\0EIO"s, kStatusOk, 45000},
      {"45000\n", "\0EAGAIN"s, kStatusOk, 45000},
      {"\0ENODATA"s, "53000\n", kStatusOk, 53000},
      {"46000\n", "\0EINVAL"s, kStatusOk, 46000},
      {"47000\n", "garbage\n", kStatusOk, 47000},
      {"-5000\n", "\n", kStatusOk, -5000},
      {"\0EIO"s, "\0EAGAIN"s, kStatusSensorUnreadable, -7},
      {"48000\n", "54000\n", kStatusOk, 54000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.zone1) + " " + testing::PrintToString(c.zone2));
    ASSERT_TRUE(bed_.Overwrite(Temp(1), c.zone1));
    ASSERT_TRUE(bed_.Overwrite(Temp(2), c.zone2));
    reading_.temperature = -7;
    EXPECT_EQ(Temperature(0, &reading_), c.status);
    EXPECT_EQ(reading_.temperature, c.temperature);
  }
}

TEST_F(Zones, AZoneThatGoesIsFoundAgainByItsType) {
  bed_.Remove("/sys/devices/virtual/thermal/thermal_zone2");
  EXPECT_EQ(Temperature(0, &reading_), kStatusOk);
  EXPECT_EQ(reading_.temperature, 45000);
  bed_.Remove("/sys/devices/virtual/thermal/thermal_zone1");
  reading_.temperature = -7;
  EXPECT_EQ(Temperature(0, &reading_), kStatusSensorUnreadable);
  EXPECT_EQ(reading_.temperature, -7);
  // Its sensor's driver registers it again, under another number.
  ASSERT_TRUE(bed_.AddMachine({{}, {Zone(7, "gpu1-thermal", "57000")}, {}}));
  EXPECT_EQ(Temperature(0, &reading_), kStatusOk);
  EXPECT_EQ(reading_.temperature, 57000);
  ASSERT_TRUE(bed_.Overwrite(Temp(7), "58000\n"));
  EXPECT_EQ(Temperature(0, &reading_), kStatusOk);
  EXPECT_EQ(reading_.temperature, 58000);
}

}  // namespace
}  // namespace kernel
