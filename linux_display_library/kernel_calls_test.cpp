// The module's calls against umockdev test beds: this program runs under
// umockdev's preload library, so the code reads /sys as on a machine.

#include "kernel_calls.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "nvml_journal.h"
#include "test_bed.h"

namespace kernel {
namespace {

class KernelCalls : public ::testing::Test {
 protected:
  void TearDown() override { Destroy(); }

  void Install(const std::vector<PciCard>& cards, const std::string& extra = std::string()) {
    std::string records = extra;
    for (const PciCard& card : cards) {
      records += RecordOf(card);
    }
    ASSERT_TRUE(bed_.Add(records)) << records;
  }

  std::int32_t Count() {
    std::int32_t count = -1;
    EXPECT_EQ(NumberOfAdapters(&count), kStatusOk);
    return count;
  }

  std::vector<AdapterInfoRecord> Records() {
    std::vector<AdapterInfoRecord> table(static_cast<std::size_t>(Count()));
    EXPECT_EQ(AdapterInfo(table.data(), static_cast<std::int32_t>(table.size() * 1572)), kStatusOk);
    return table;
  }

  TestBed bed_;
};

PciCard CardAt(const std::string& address, int number) {
  PciCard card;
  card.address = address;
  card.card = number;
  return card;
}

// A card whose driver lets it sleep after 5 seconds of rest.
PciCard SpacedCard(PciCard card) {
  card.powerControl = "auto";
  card.autosuspendDelay = "5000";
  return card;
}

Hwmon Sensor(int number, const std::string& value) { return Hwmon{number, value, {}}; }

std::string Hex2(int number) {
  char text[8];
  std::snprintf(text, sizeof text, "%02x", number);
  return text;
}

TEST_F(KernelCalls, AMachineWithoutDrmFailsCreateAndCallsBeforeCreateFail) {
  std::int32_t count = -1;
  EXPECT_EQ(NumberOfAdapters(&count), kStatusFailure);
  EXPECT_EQ(Create(), kStatusFailure);
  EXPECT_EQ(NumberOfAdapters(&count), kStatusFailure);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(Destroy(), kStatusFailure);
}

TEST_F(KernelCalls, DrmWithoutAPciCardGivesNoAdapters) {
  ASSERT_TRUE(bed_.Add(PlatformCardRecord(0)));
  ASSERT_EQ(Create(), kStatusOk);
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(Destroy(), kStatusOk);
  EXPECT_EQ(Destroy(), kStatusFailure);
}

TEST_F(KernelCalls, CardsComeInPciAddressOrderWhateverTheirNumbers) {
  PciCard withRenderNode = CardAt("0000:0a:00.0", 0);
  withRenderNode.renderNode = true;
  withRenderNode.connectors = {{"DP-1", "connected", "enabled"}};
  PciCard otherDomain = CardAt("0001:00:00.0", 1);
  otherDomain.parents = "/devices/pci0001:00/0001:00:00.0";
  otherDomain.parents = "/devices/pci0001:00";
  Install({withRenderNode, otherDomain, CardAt("0000:03:00.1", 3), CardAt("0000:03:00.0", 12)},
          PlatformCardRecord(2));
  ASSERT_EQ(Create(), kStatusOk);

  struct Expected {
    std::int32_t osDisplayIndex;
    std::int32_t bus;
    std::int32_t function;
    std::int32_t id;
  };
  const Expected expected[] = {
      {12, 3, 0, 0x300}, {3, 3, 1, 0x301}, {0, 0x0a, 0, 0xa00}, {1, 0, 0, 0x10000}};
  const std::vector<AdapterInfoRecord> records = Records();
  ASSERT_EQ(records.size(), std::size(expected));
  for (std::size_t position = 0; position < records.size(); ++position) {
    SCOPED_TRACE(position);
    EXPECT_EQ(records[position].adapterIndex, static_cast<std::int32_t>(position));
    EXPECT_EQ(records[position].osDisplayIndex, expected[position].osDisplayIndex);
    EXPECT_EQ(records[position].busNumber, expected[position].bus);
    EXPECT_EQ(records[position].functionNumber, expected[position].function);
    std::int32_t id = -1;
    EXPECT_EQ(AdapterId(static_cast<std::int32_t>(position), &id), kStatusOk);
    EXPECT_EQ(id, expected[position].id);
  }
}

TEST_F(KernelCalls, EveryRecordFieldComesFromTheKernelsFiles) {
  PciCard card = CardAt("0000:03:00.0", 0);
  card.connectors = {{"HDMI-A-1", "connected", "enabled"},
                     {"DP-2", "connected", "disabled"},
                     {"DP-1", "disconnected", "disabled"}};
  Install({card});
  ASSERT_EQ(Create(), kStatusOk);
  const std::vector<AdapterInfoRecord> records = Records();
  ASSERT_EQ(records.size(), 1u);
  const AdapterInfoRecord& record = records[0];
  EXPECT_EQ(record.size, 1572);
  EXPECT_EQ(record.adapterIndex, 0);
  EXPECT_EQ(record.busNumber, 3);
  EXPECT_EQ(record.deviceNumber, 0);
  EXPECT_EQ(record.functionNumber, 0);
  EXPECT_EQ(record.vendorId, 0x8086);
  EXPECT_EQ(record.present, 1);
  EXPECT_EQ(record.exist, 1);
  EXPECT_EQ(record.osDisplayIndex, 0);
  EXPECT_STREQ(record.adapterName, "Intel Corporation DG2 [Arc A770]");
  // The first connected connector by name: DP-2 sorts before HDMI-A-1.
  EXPECT_STREQ(record.displayName, "DP-2");
  EXPECT_STREQ(record.driverPath, "/sys/devices/pci0000:00/0000:00:03.1/0000:03:00.0");
  EXPECT_STREQ(record.driverPathExt, "i915");
  EXPECT_STREQ(record.pnpString, "PCI\\VEN_8086&DEV_56A0&SUBSYS_3937172F&REV_08");
  EXPECT_STREQ(record.udid, "PCI_VEN_8086&DEV_56A0&SUBSYS_3937172F&REV_08_0000:03:00.0");
}

TEST_F(KernelCalls, NamesDriversAndDisplaysWhereTheKernelHasLess) {
  PciCard unknown = CardAt("0000:01:00.0", 0);
  unknown.vendor = "0x1e61";
  unknown.device = "0x0480";
  unknown.driverLink.reset();
  unknown.ueventDriver = "simgpu";
  unknown.connectors = {{"DP-1", "disconnected", "enabled"}};
  PciCard unbound = CardAt("0000:02:00.0", 1);
  unbound.driverLink.reset();
  Install({unknown, unbound});
  ASSERT_EQ(Create(), kStatusOk);
  const std::vector<AdapterInfoRecord> records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_STREQ(records[0].adapterName, "Device 1e61:0480");
  EXPECT_STREQ(records[0].driverPathExt, "simgpu");
  EXPECT_STREQ(records[0].displayName, "");
  EXPECT_EQ(records[0].vendorId, 7777);
  EXPECT_STREQ(records[1].driverPathExt, "");
}

TEST_F(KernelCalls, AnAttributeThatFillsAWholeReadIsNotTakenForAValue) {
  PciCard card = CardAt("0000:01:00.0", 0);
  card.driverLink.reset();
  card.ueventDriver = "simgpu";
  Install({card});
  // The DRIVER line crosses the 4096th byte: a read of 4096 bytes ends in
  // "DRIVER=simgp".
  ASSERT_TRUE(
      bed_.Overwrite(card.KernelPath() + "/uevent", std::string(4083, '#') + "\nDRIVER=simgpu\n"));
  ASSERT_EQ(Create(), kStatusOk);
  const std::vector<AdapterInfoRecord> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_STREQ(records[0].driverPathExt, "");
}

TEST_F(KernelCalls, APathLongerThanItsFieldIsCutAndTerminated) {
  // A card behind 21 PCI bridges: its sysfs path is longer than the field.
  PciCard deep = CardAt("0000:15:00.0", 0);
  deep.parents = "/devices/pci0000:00";
  for (int bus = 0; bus < 21; ++bus) {
    char bridge[16];
    std::snprintf(bridge, sizeof bridge, "/0000:%02x:00.0", bus);
    deep.parents += bridge;
  }
  ASSERT_GT(deep.KernelPath().size(), kAdlTextFieldSize);
  Install({deep});
  ASSERT_EQ(Create(), kStatusOk);
  const std::vector<AdapterInfoRecord> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(std::string(records[0].driverPath, kAdlTextFieldSize),
            deep.KernelPath().substr(0, kAdlTextFieldSize - 1) + '\0');
}

TEST_F(KernelCalls, ACardIsActiveWhenAnyConnectorIsEnabled) {
  PciCard enabled = CardAt("0000:01:00.0", 0);
  enabled.connectors = {{"DP-1", "disconnected", "disabled"}, {"DP-2", "connected", "enabled"}};
  PciCard disabled = CardAt("0000:02:00.0", 1);
  disabled.connectors = {{"DP-1", "connected", "disabled"}};
  Install({enabled, disabled, CardAt("0000:03:00.0", 2)});
  ASSERT_EQ(Create(), kStatusOk);
  const std::int32_t expected[] = {1, 0, 0};
  for (std::int32_t position = 0; position < 3; ++position) {
    std::int32_t active = -1;
    EXPECT_EQ(AdapterActive(position, &active), kStatusOk);
    EXPECT_EQ(active, expected[position]) << position;
  }
}

TEST_F(KernelCalls, CallsAboutNoAdapterFailAndWriteNothing) {
  PciCard card = CardAt("0000:03:00.0", 0);
  card.hwmons = {Sensor(0, "40000")};
  Install({card});
  ASSERT_EQ(Create(), kStatusOk);
  for (const std::int32_t position : {-1, 1, INT_MAX, INT_MIN}) {
    SCOPED_TRACE(position);
    std::int32_t value = -7;
    TemperatureRecord reading{-7, -7};
    EXPECT_EQ(AdapterId(position, &value), kStatusNoSuchAdapter);
    EXPECT_EQ(AdapterActive(position, &value), kStatusNoSuchAdapter);
    EXPECT_EQ(Temperature(position, &reading), kStatusNoSuchAdapter);
    EXPECT_EQ(value, -7);
    EXPECT_EQ(reading.temperature, -7);
  }
  EXPECT_EQ(AdapterId(0, nullptr), kStatusNoSuchAdapter);
  EXPECT_EQ(AdapterActive(0, nullptr), kStatusNoSuchAdapter);
  EXPECT_EQ(Temperature(0, nullptr), kStatusNoSuchAdapter);
  EXPECT_EQ(NumberOfAdapters(nullptr), kStatusNoSuchAdapter);
  EXPECT_EQ(AdapterInfo(nullptr, 1572), kStatusNoSuchAdapter);
  AdapterInfoRecord record{};
  EXPECT_EQ(AdapterInfo(&record, -1), kStatusNoSuchAdapter);
}

TEST_F(KernelCalls, AdapterInfoFillsOnlyTheWholeRecordsThatFit) {
  Install({CardAt("0000:01:00.0", 0), CardAt("0000:02:00.0", 1)});
  ASSERT_EQ(Create(), kStatusOk);
  for (const std::int32_t tableBytes : {0, 1571, 1572, 3143, 3144, 4716}) {
    SCOPED_TRACE(tableBytes);
    constexpr std::size_t kRecord = sizeof(AdapterInfoRecord);
    std::vector<unsigned char> table(3 * kRecord, 0xEE);
    ASSERT_EQ(AdapterInfo(reinterpret_cast<AdapterInfoRecord*>(table.data()), tableBytes),
              kStatusOk);
    const std::size_t written = std::min<std::size_t>(tableBytes / kRecord, 2) * kRecord;
    for (std::size_t i = 0; i < table.size(); ++i) {
      if ((i >= written) != (table[i] == 0xEE)) {
        ADD_FAILURE() << "byte " << i << " is " << int{table[i]};
        break;
      }
    }
  }
}

Channel Labelled(int number, const std::string& value, const std::string& label) {
  return Channel{number, value, label};
}

// xe's channels on a recent kernel: no temp1; pkg, vram, mctrl, pcie, then
// one per memory channel, into two-digit numbers.
Hwmon XeHwmon(int number) {
  Hwmon hwmon{number, std::nullopt, {}};
  hwmon.channels = {Labelled(2, "47000", "pkg"), Labelled(3, "55000", "vram"),
                    Labelled(4, "51000", "mctrl"), Labelled(5, "49000", "pcie")};
  for (int channel = 0; channel < 12; ++channel) {
    hwmon.channels.push_back(Labelled(6 + channel, std::to_string(60000 + channel),
                                      "vram_ch_" + std::to_string(channel)));
  }
  return hwmon;
}

TEST_F(KernelCalls, TheSensorIsTheGpusOwnChannelAsRealDriversLabelIt) {
  struct Case {
    const char* name;
    const char* driver;
    std::vector<Hwmon> hwmons;
    std::int32_t status;
    std::int32_t temperature;
  };
  const Case cases[] = {
      {"discrete, edge junction mem",
       "simgpu",
       {Hwmon{0,
              std::nullopt,
              {Labelled(1, "41000", "edge"), Labelled(2, "52000", "junction"),
               Labelled(3, "60000", "mem")}}},
       kStatusOk,
       41000},
      {"integrated, edge only",
       "simgpu",
       {Hwmon{1, std::nullopt, {Labelled(1, "38000", "edge")}}},
       kStatusOk,
       38000},
      {"datacenter, junction and mem without edge",
       "simgpu",
       {Hwmon{2, std::nullopt, {Labelled(2, "70000", "junction"), Labelled(3, "65000", "mem")}}},
       kStatusOk,
       70000},
      {"xe, pkg first of sixteen, no temp1", "xe", {XeHwmon(3)}, kStatusOk, 47000},
      {"i915 discrete, temp1 unlabelled", "i915", {Sensor(4, "44000")}, kStatusOk, 44000},
      {"nouveau, temp1 unlabelled", "nouveau", {Sensor(5, "39000")}, kStatusOk, 39000},
      {"integrated without hwmon", "i915", {}, kStatusNoSensor, -7},
      {"nvidia without hwmon, through NVML", "nvidia", {}, kStatusOk, 61000},
      {"nvidia with a hwmon of its own", "nvidia", {Sensor(6, "36000")}, kStatusOk, 36000},
      {"labels are compared exactly",
       "simgpu",
       {Hwmon{7,
              std::nullopt,
              {Labelled(1, "1000", "edges"), Labelled(2, "2000", "Edge"),
               Labelled(3, "3000", "edge "), Labelled(4, "4000", "pkg")}}},
       kStatusOk,
       4000},
      {"edge before pkg and temp1",
       "simgpu",
       {Hwmon{8, std::nullopt, {Labelled(1, "1000", "pkg"), Labelled(5, "5000", "edge")}}},
       kStatusOk,
       5000},
      {"temp1 before other labels",
       "simgpu",
       {Hwmon{9, std::nullopt, {Labelled(1, "1000", "mem"), Labelled(2, "2000", "junction")}}},
       kStatusOk,
       1000},
      {"temp9 before temp10",
       "simgpu",
       {Hwmon{17, std::nullopt, {Channel{10, "10000", {}}, Channel{9, "9000", {}}}}},
       kStatusOk,
       9000},
      {"the lowest-numbered folder with any input",
       "simgpu",
       {Hwmon{12, std::nullopt, {Labelled(1, "12000", "edge")}},
        Hwmon{11, std::nullopt, {Channel{3, "11000", {}}}}, Hwmon{10, std::nullopt, {}}},
       kStatusOk,
       11000},
      {"hwmon15 before hwmon100",
       "simgpu",
       {Hwmon{100, std::nullopt, {Labelled(1, "100000", "edge")}}, Sensor(15, "15000")},
       kStatusOk,
       15000},
      {"hwmon folders without temperatures",
       "simgpu",
       {Hwmon{13, std::nullopt, {}}, Hwmon{14, std::nullopt, {}}},
       kStatusNoSensor,
       -7},
  };
  std::vector<PciCard> cards;
  for (const Case& c : cases) {
    PciCard card = CardAt("0000:" + Hex2(static_cast<int>(cards.size()) + 1) + ":00.0",
                          static_cast<int>(cards.size()));
    card.driverLink = c.driver;
    card.hwmons = c.hwmons;
    cards.push_back(card);
  }
  Install(cards);
  ASSERT_EQ(Create(), kStatusOk);
  for (std::size_t position = 0; position < std::size(cases); ++position) {
    SCOPED_TRACE(cases[position].name);
    TemperatureRecord reading{-7, -7};
    EXPECT_EQ(Temperature(static_cast<std::int32_t>(position), &reading), cases[position].status);
    EXPECT_EQ(reading.temperature, cases[position].temperature);
    EXPECT_EQ(reading.size, -7) << "the size is the caller's";
  }
}

TEST_F(KernelCalls, EveryCallReadsTheSensorAfreshAndTakesOnlyWholeNumbers) {
  PciCard card = CardAt("0000:03:00.0", 0);
  card.hwmons = {Sensor(1, "45000")};
  Install({card});
  ASSERT_EQ(Create(), kStatusOk);
  TemperatureRecord reading{0, -7};
  ASSERT_EQ(Temperature(0, &reading), kStatusOk);
  EXPECT_EQ(reading.temperature, 45000);

  // What temp1_input holds, changed while open as the kernel changes it, and
  // what the next call makes of it.
  struct Case {
    const char* text;
    std::int32_t status;
    std::int32_t temperature;
  };
  const Case cases[] = {
      {"51000\n", kStatusOk, 51000},
      {"0\n", kStatusOk, 0},
      {"-5500\n", kStatusOk, -5500},
      {"38000", kStatusOk, 38000},
      {"2147483647\n", kStatusOk, INT_MAX},
      {"-2147483648\n", kStatusOk, INT_MIN},
      {"", kStatusSensorUnreadable, -7},
      {"\n", kStatusSensorUnreadable, -7},
      {"-\n", kStatusSensorUnreadable, -7},
      {"garbage\n", kStatusSensorUnreadable, -7},
      {"45000abc\n", kStatusSensorUnreadable, -7},
      {" 45000\n", kStatusSensorUnreadable, -7},
      {"+45000\n", kStatusSensorUnreadable, -7},
      {"45000\n\n", kStatusSensorUnreadable, -7},
      {"2147483648\n", kStatusSensorUnreadable, -7},
      {"-2147483649\n", kStatusSensorUnreadable, -7},
      {"99999999999999999999999999999999999999\n", kStatusSensorUnreadable, -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("temp1_input \"") + c.text + "\"");
    ASSERT_TRUE(bed_.Overwrite(card.KernelPath() + "/hwmon/hwmon1/temp1_input", c.text));
    reading.temperature = -7;
    EXPECT_EQ(Temperature(0, &reading), c.status);
    EXPECT_EQ(reading.temperature, c.temperature);
  }
}

TEST_F(KernelCalls, OnlyAnAwakeDeviceIsRead) {
  PciCard card = CardAt("0000:03:00.0", 0);
  card.hwmons = {Sensor(0, "41000")};
  PciCard withoutPowerManagement = CardAt("0000:04:00.0", 1);
  withoutPowerManagement.runtimeStatus.reset();
  withoutPowerManagement.hwmons = {Sensor(1, "43000")};
  Install({card, withoutPowerManagement});
  ASSERT_EQ(Create(), kStatusOk);

  TemperatureRecord reading{0, -7};
  EXPECT_EQ(Temperature(1, &reading), kStatusOk);
  EXPECT_EQ(reading.temperature, 43000);

  // What power/runtime_status reads, and what the call makes of it; the
  // sensor's value changes with each, so a read shows.
  struct Case {
    const char* runtimeStatus;
    std::int32_t status;
  };
  const Case cases[] = {
      {"active\n", kStatusOk},
      {"unsupported\n", kStatusOk},
      {"active", kStatusOk},
      {"suspended\n", kStatusAsleep},
      {"suspending\n", kStatusAsleep},
      {"resuming\n", kStatusAsleep},
      {"error\n", kStatusSensorUnreadable},
      {"\n", kStatusSensorUnreadable},
      {"", kStatusSensorUnreadable},
      {"Active\n", kStatusSensorUnreadable},
      {"active \n", kStatusSensorUnreadable},
      {"active\n\n", kStatusSensorUnreadable},
      {"activeactiveactiveactiveactiveactive\n", kStatusSensorUnreadable},
  };
  const std::string folder = card.KernelPath();
  std::int32_t value = 50000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("runtime_status \"") + c.runtimeStatus + "\"");
    ASSERT_TRUE(bed_.Overwrite(folder + "/power/runtime_status", c.runtimeStatus));
    ASSERT_TRUE(bed_.Overwrite(folder + "/hwmon/hwmon0/temp1_input", std::to_string(++value)));
    reading.temperature = -7;
    EXPECT_EQ(Temperature(0, &reading), c.status);
    EXPECT_EQ(reading.temperature, c.status == kStatusOk ? value : -7);
  }
}

// The shapes of a device's power files, and what each means for its reads.
struct PowerCase {
  const char* name;
  std::optional<std::string> control;
  std::optional<std::string> delay;
  std::optional<std::string> runtimeStatus;
  bool spaced;  // read at most once per its delay and a second
  bool held;    // through NVML: initialised from its first read until Destroy
};
const PowerCase kPowerCases[] = {
    {"auto, 5000 ms", "auto", "5000", "active", true, false},
    {"auto, no delay file", "auto", std::nullopt, "active", true, false},
    {"auto, a delay that is no number", "auto", "soon", "active", true, false},
    {"auto, never autosuspends", "auto", "-1", "active", false, false},
    {"auto, runtime power management off", "auto", "5000", "unsupported", false, true},
    {"on", "on", "5000", "active", false, true},
    {"no power/control", std::nullopt, "5000", "active", false, true},
    {"no runtime power management", "auto", "5000", std::nullopt, false, true},
};

// One card per case of kPowerCases, at bus 1, 2, ... in the cases' order.
std::vector<PciCard> PowerCaseCards(PciCard (*make)(const std::string& address, int number)) {
  std::vector<PciCard> cards;
  for (const PowerCase& c : kPowerCases) {
    const int number = static_cast<int>(cards.size());
    PciCard card = make("0000:" + Hex2(number + 1) + ":00.0", number);
    card.powerControl = c.control;
    card.autosuspendDelay = c.delay;
    card.runtimeStatus = c.runtimeStatus;
    cards.push_back(card);
  }
  return cards;
}

TEST_F(KernelCalls, AnAutosuspendingAdapterIsReadOncePerDelayAndASecond) {
  const auto& cases = kPowerCases;
  std::vector<PciCard> cards = PowerCaseCards(CardAt);
  for (std::size_t position = 0; position < cards.size(); ++position) {
    cards[position].hwmons = {Sensor(static_cast<int>(position), "40000")};
  }
  Install(cards);
  ASSERT_EQ(Create(), kStatusOk);
  const auto sensorOf = [&](std::size_t position) {
    return cards[position].KernelPath() + "/hwmon/hwmon" + std::to_string(position) +
           "/temp1_input";
  };
  for (std::size_t position = 0; position < std::size(cases); ++position) {
    SCOPED_TRACE(cases[position].name);
    const auto adapter = static_cast<std::int32_t>(position);
    TemperatureRecord reading{0, -7};
    ASSERT_EQ(Temperature(adapter, &reading), kStatusOk);
    EXPECT_EQ(reading.temperature, 40000);
    // The next calls come well within any spacing: a spaced adapter answers
    // its last reading, an unspaced one reads the new value.
    ASSERT_TRUE(bed_.Overwrite(sensorOf(position), "46000\n"));
    for (int call = 0; call < 2; ++call) {
      reading.temperature = -7;
      EXPECT_EQ(Temperature(adapter, &reading), kStatusOk);
      EXPECT_EQ(reading.temperature, cases[position].spaced ? 40000 : 46000);
    }
  }

  // A spaced adapter that falls asleep, or whose power status fails, is not
  // answered from memory; awake again, it is, until its spacing has passed.
  const std::string power = cards[0].KernelPath() + "/power/runtime_status";
  const std::pair<const char*, std::int32_t> states[] = {{"suspended\n", kStatusAsleep},
                                                         {"error\n", kStatusSensorUnreadable},
                                                         {"active\n", kStatusOk}};
  for (const auto& [state, status] : states) {
    SCOPED_TRACE(state);
    ASSERT_TRUE(bed_.Overwrite(power, state));
    TemperatureRecord reading{0, -7};
    EXPECT_EQ(Temperature(0, &reading), status);
    EXPECT_EQ(reading.temperature, status == kStatusOk ? 40000 : -7);
  }
}

TEST_F(KernelCalls, ASpacedAdapterWhoseReadFailedAnswersTheFailureUntilItsNextRead) {
  PciCard card = SpacedCard(CardAt("0000:03:00.0", 0));
  card.hwmons = {Sensor(0, "garbage")};
  Install({card});
  ASSERT_EQ(Create(), kStatusOk);
  TemperatureRecord reading{0, -7};
  EXPECT_EQ(Temperature(0, &reading), kStatusSensorUnreadable);
  ASSERT_TRUE(bed_.Overwrite(card.KernelPath() + "/hwmon/hwmon0/temp1_input", "45000\n"));
  EXPECT_EQ(Temperature(0, &reading), kStatusSensorUnreadable);
  EXPECT_EQ(reading.temperature, -7);
  // Listing again keeps the card's spacing and the outcome of its last
  // read, so that it reads nothing sooner; a use ended and begun again
  // starts without readings.
  ASSERT_EQ(Create(), kStatusOk);
  EXPECT_EQ(Temperature(0, &reading), kStatusSensorUnreadable);
  ASSERT_EQ(Destroy(), kStatusOk);
  ASSERT_EQ(Create(), kStatusOk);
  EXPECT_EQ(Temperature(0, &reading), kStatusOk);
  EXPECT_EQ(reading.temperature, 45000);
}

// A driver that lets go of a card and takes it again (a reset, a re-bind)
// removes the card's drm and hwmon folders and creates new ones, often with
// other numbers; a device unplugged and added again has a new PCI device
// folder too. The test bed's removed files fail reads with ENODEV, as the
// kernel's do, through removed_file_reads.cpp, preloaded for these tests.
class Rebinds : public KernelCalls {
 protected:
  void SetUp() override { ASSERT_TRUE(RemovedFilesFailReads()) << "removed_file_reads missing"; }

  static bool RemovedFilesFailReads() {
    char path[] = "/tmp/gputrace-removed-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
      return false;
    }
    unlink(path);
    char byte = 0;
    const bool failed = pread(fd, &byte, 1, 0) < 0 && errno == ENODEV;
    close(fd);
    return failed;
  }

  // The driver lets go of `card`: its drm card and hwmon folders go.
  void LetGo(const PciCard& card) {
    bed_.Remove(card.KernelPath() + "/drm/card" + std::to_string(card.card));
    for (const Hwmon& hwmon : card.hwmons) {
      bed_.Remove(card.KernelPath() + "/hwmon/hwmon" + std::to_string(hwmon.number));
    }
  }

  // The driver takes `card` again as `after`: a card and hwmon folders of
  // other numbers under the same PCI device.
  void TakeAgain(const PciCard& after) {
    std::string records = RecordOf(after);
    // Everything from the first record on is under the PCI device, which
    // stayed: the PCI device's own record is left out.
    records = records.substr(records.find("\n\n") + 2);
    ASSERT_TRUE(bed_.Add(records)) << records;
  }

  static std::vector<unsigned char> Bytes(const std::vector<AdapterInfoRecord>& records) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(records.data());
    return std::vector<unsigned char>(bytes, bytes + records.size() * sizeof(AdapterInfoRecord));
  }

  static int OpenDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
      ++count;
    }
    return count;
  }
};

TEST_F(Rebinds, AReboundCardsSensorIsFoundAgainUnderItsPciDeviceByTheSameRule) {
  struct Case {
    const char* name;
    std::vector<Hwmon> after;  // the card's hwmon folders once it is back
    std::int32_t status;
    std::int32_t temperature;
  };
  const Case cases[] = {
      {"another number", {Sensor(7, "61000")}, kStatusOk, 61000},
      {"the edge channel again",
       {Hwmon{8, std::nullopt, {Labelled(1, "70000", "junction"), Labelled(2, "62000", "edge")}}},
       kStatusOk,
       62000},
      {"the lowest-numbered folder with an input",
       {Hwmon{9, std::nullopt, {}}, Sensor(12, "63000"), Sensor(10, "64000")},
       kStatusOk,
       64000},
      {"not back yet", {}, kStatusGone, -7},
      {"back without a temperature", {Hwmon{11, std::nullopt, {}}}, kStatusGone, -7},
  };
  std::vector<PciCard> before;
  for (std::size_t position = 0; position < std::size(cases); ++position) {
    const int number = static_cast<int>(position);
    PciCard card = CardAt("0000:" + Hex2(number + 1) + ":00.0", number);
    card.hwmons = {Sensor(number, "45000")};
    before.push_back(card);
  }
  Install(before);
  ASSERT_EQ(Create(), kStatusOk);
  const std::vector<unsigned char> identity = Bytes(Records());
  for (std::size_t position = 0; position < std::size(cases); ++position) {
    TemperatureRecord reading{0, -7};
    ASSERT_EQ(Temperature(static_cast<std::int32_t>(position), &reading), kStatusOk);
    LetGo(before[position]);
    PciCard after = before[position];
    after.card += 20;
    after.hwmons = cases[position].after;
    TakeAgain(after);
  }
  for (int call = 0; call < 2; ++call) {
    for (std::size_t position = 0; position < std::size(cases); ++position) {
      SCOPED_TRACE(std::string(cases[position].name) + ", call " + std::to_string(call));
      TemperatureRecord reading{0, -7};
      EXPECT_EQ(Temperature(static_cast<std::int32_t>(position), &reading), cases[position].status);
      EXPECT_EQ(reading.temperature, cases[position].temperature);
    }
  }
  // A card that comes back late is read at the next call.
  PciCard late = before[3];
  late.card += 40;
  late.hwmons = {Sensor(30, "66000")};
  TakeAgain(late);
  TemperatureRecord reading{0, -7};
  EXPECT_EQ(Temperature(3, &reading), kStatusOk);
  EXPECT_EQ(reading.temperature, 66000);
  EXPECT_EQ(Bytes(Records()), identity) << "the records are those found at Create";
}

TEST_F(Rebinds, AReboundCardsConnectorsAreThoseOfItsNewDrmFolder) {
  PciCard card = CardAt("0000:01:00.0", 0);
  card.connectors = {{"DP-1", "connected", "enabled"}};
  PciCard gone = CardAt("0000:02:00.0", 1);
  gone.connectors = {{"DP-2", "connected", "enabled"}};
  Install({card, gone});
  ASSERT_EQ(Create(), kStatusOk);
  const std::vector<AdapterInfoRecord> before = Records();
  LetGo(card);
  PciCard after = card;
  after.card = 5;
  after.connectors = {{"DP-1", "disconnected", "disabled"}, {"HDMI-A-1", "connected", "enabled"}};
  TakeAgain(after);
  LetGo(gone);

  struct Expected {
    const char* displayName;
    std::int32_t active;
  };
  const Expected expected[] = {{"HDMI-A-1", 1}, {"", 0}};
  const std::vector<AdapterInfoRecord> records = Records();
  ASSERT_EQ(records.size(), std::size(expected));
  for (std::size_t position = 0; position < records.size(); ++position) {
    SCOPED_TRACE(position);
    EXPECT_STREQ(records[position].displayName, expected[position].displayName);
    std::int32_t active = -1;
    EXPECT_EQ(AdapterActive(static_cast<std::int32_t>(position), &active), kStatusOk);
    EXPECT_EQ(active, expected[position].active);
    AdapterInfoRecord identity = records[position];
    std::memcpy(identity.displayName, before[position].displayName, kAdlTextFieldSize);
    EXPECT_EQ(std::memcmp(&identity, &before[position], sizeof identity), 0)
        << "every other field is as Create found it";
  }
}

TEST_F(Rebinds, ACardIsLookedForAgainOnlyWhenItsDeviceIsAwakeAndMayBeRead) {
  PciCard always = CardAt("0000:01:00.0", 0);
  always.hwmons = {Sensor(3, "45000")};
  PciCard spaced = SpacedCard(CardAt("0000:02:00.0", 1));
  spaced.hwmons = {Sensor(4, "46000")};
  Install({always, spaced});
  ASSERT_EQ(Create(), kStatusOk);
  TemperatureRecord reading{0, -7};
  ASSERT_EQ(Temperature(0, &reading), kStatusOk);
  ASSERT_EQ(Temperature(1, &reading), kStatusOk);
  for (const PciCard& card : {always, spaced}) {
    LetGo(card);
    PciCard after = card;
    after.card += 2;
    after.hwmons = {Sensor(card.hwmons[0].number + 4, "61000")};
    TakeAgain(after);
  }

  // Asleep, neither is read nor looked for; awake, the one read every call
  // gives the new value, and the spaced one its last reading until its
  // spacing has passed.
  const std::string power = always.KernelPath() + "/power/runtime_status";
  ASSERT_TRUE(bed_.Overwrite(power, "suspended\n"));
  EXPECT_EQ(Temperature(0, &reading), kStatusAsleep);
  ASSERT_TRUE(bed_.Overwrite(power, "active\n"));
  reading.temperature = -7;
  EXPECT_EQ(Temperature(0, &reading), kStatusOk);
  EXPECT_EQ(reading.temperature, 61000);
  reading.temperature = -7;
  EXPECT_EQ(Temperature(1, &reading), kStatusOk);
  EXPECT_EQ(reading.temperature, 46000);
}

TEST_F(Rebinds, ADeviceUnpluggedAndAddedAgainHasItsPowerFilesOpenedAgain) {
  PciCard card = SpacedCard(CardAt("0000:0a:00.0", 0));
  card.hwmons = {Sensor(3, "45000")};
  Install({card});
  ASSERT_EQ(Create(), kStatusOk);
  TemperatureRecord reading{0, -7};
  ASSERT_EQ(Temperature(0, &reading), kStatusOk);

  // Gone, it is not answered from memory, spaced as it was.
  bed_.Remove(card.KernelPath());
  reading.temperature = -7;
  EXPECT_EQ(Temperature(0, &reading), kStatusGone);
  EXPECT_EQ(reading.temperature, -7);

  // Added again with power/control "on": read at every call from now on.
  PciCard replugged = card;
  replugged.card = 2;
  replugged.powerControl = "on";
  replugged.hwmons = {Sensor(7, "52000")};
  Install({replugged});
  EXPECT_EQ(Temperature(0, &reading), kStatusOk);
  EXPECT_EQ(reading.temperature, 52000);
  ASSERT_TRUE(bed_.Overwrite(replugged.KernelPath() + "/hwmon/hwmon7/temp1_input", "53000\n"));
  EXPECT_EQ(Temperature(0, &reading), kStatusOk);
  EXPECT_EQ(reading.temperature, 53000);

  // Added again asleep: not read.
  bed_.Remove(replugged.KernelPath());
  replugged.runtimeStatus = "suspended";
  Install({replugged});
  EXPECT_EQ(Temperature(0, &reading), kStatusAsleep);
}

TEST_F(Rebinds, TwentyRebindsAndUnplugsLeaveAsManyDescriptorsOpen) {
  PciCard card = CardAt("0000:0a:00.0", 0);
  card.hwmons = {Sensor(3, "45000")};
  PciCard other = CardAt("0000:0b:00.0", 1);
  other.hwmons = {Sensor(4, "40000")};
  Install({card, other});
  ASSERT_EQ(Create(), kStatusOk);
  TemperatureRecord reading{0, -7};
  ASSERT_EQ(Temperature(0, &reading), kStatusOk);
  ASSERT_EQ(Temperature(1, &reading), kStatusOk);
  const int descriptors = OpenDescriptors();
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE(round);
    PciCard after = card;
    after.card = 2 + round;
    after.hwmons = {Sensor(10 + round, std::to_string(50000 + round))};
    // Every fourth time the whole device goes, power files and all.
    if (round % 4 == 0) {
      bed_.Remove(card.KernelPath());
      EXPECT_EQ(Temperature(0, &reading), kStatusGone);
      Install({after});
    } else {
      LetGo(card);
      EXPECT_EQ(Temperature(0, &reading), kStatusGone);
      TakeAgain(after);
    }
    EXPECT_EQ(Temperature(0, &reading), kStatusOk);
    EXPECT_EQ(reading.temperature, 50000 + round);
    EXPECT_EQ(Temperature(1, &reading), kStatusOk);
    EXPECT_EQ(reading.temperature, 40000);
    card = after;
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

// The stand-in NVML (nvml_stand_in.cpp) is found on the loader's search
// path, as the real one is; it journals every call to a file. It is loaded
// once for the process: only the first test to read through it sees it
// journal "loaded", so the tests compare the calls after it (FreshCalls),
// and check that nothing at all happened with Fresh.
class NvidiaCards : public KernelCalls {
 protected:
  void SetUp() override { ASSERT_TRUE(journal_.Ready()); }

  static PciCard Nvidia(const std::string& address, int number) {
    PciCard card = CardAt(address, number);
    card.vendor = "0x10de";
    card.device = "0x2684";
    card.driverLink = "nvidia";
    return card;
  }

  NvmlJournal journal_;
};

TEST_F(NvidiaCards, NvmlIsLoadedAtTheFirstReadOfAnAwakeCardAndCalledOnlyWhileItIsAwake) {
  PciCard asleep = Nvidia("0000:0a:00.0", 1);
  asleep.runtimeStatus = "suspended";
  Install({Nvidia("0000:09:00.0", 0), asleep});
  ASSERT_EQ(Create(), kStatusOk);
  EXPECT_EQ(journal_.Fresh(), "") << "Create loads nothing";
  TemperatureRecord reading{0, -7};
  EXPECT_EQ(Temperature(1, &reading), kStatusAsleep);
  EXPECT_EQ(journal_.Fresh(), "") << "a suspended card does not even load the library";

  // The awake card has no power/control: it never sleeps, and NVML stays
  // initialised with its handle from its first read.
  EXPECT_EQ(Temperature(0, &reading), kStatusOk);
  EXPECT_EQ(reading.temperature, 61000);
  EXPECT_EQ(journal_.FreshCalls(), NvmlOpeningRead("0000:09:00.0"));
  EXPECT_EQ(Temperature(0, &reading), kStatusOk);
  EXPECT_EQ(journal_.Fresh(), kNvmlHeldRead);

  // Found asleep all the same, it lets go at once and is not asked.
  const std::string power =
      "/sys/devices/pci0000:00/0000:00:03.1/0000:09:00.0/power/runtime_status";
  ASSERT_TRUE(bed_.Overwrite(power, "suspended\n"));
  EXPECT_EQ(Temperature(0, &reading), kStatusAsleep);
  EXPECT_EQ(journal_.Fresh(), kNvmlShutdown);

  // A failing call lets go of everything; the next read starts afresh.
  ASSERT_TRUE(bed_.Overwrite(power, "active\n"));
  EXPECT_EQ(Temperature(0, &reading), kStatusOk);
  journal_.Fresh();
  setenv("GPUTRACE_NVML_FAIL", "nvmlDeviceGetTemperature", 1);
  reading.temperature = -7;
  EXPECT_EQ(Temperature(0, &reading), kStatusNvmlFailed);
  EXPECT_EQ(reading.temperature, -7);
  EXPECT_EQ(journal_.Fresh(), std::string("nvmlDeviceGetTemperature(0) = 999\n") + kNvmlShutdown);
  unsetenv("GPUTRACE_NVML_FAIL");
  EXPECT_EQ(Temperature(0, &reading), kStatusOk);
  EXPECT_EQ(reading.temperature, 61000);
  EXPECT_EQ(journal_.Fresh(), NvmlOpeningRead("0000:09:00.0"));
  EXPECT_EQ(Destroy(), kStatusOk);
  EXPECT_EQ(journal_.Fresh(), kNvmlShutdown) << "Destroy shuts it down; nothing is unloaded";
}

TEST_F(NvidiaCards, ACardThatNeverSleepsKeepsNvmlFromItsFirstReadUntilDestroy) {
  const std::vector<PciCard> cards = PowerCaseCards(Nvidia);
  Install(cards);
  ASSERT_EQ(Create(), kStatusOk);
  std::string shutdowns;
  for (std::size_t position = 0; position < cards.size(); ++position) {
    const PowerCase& c = kPowerCases[position];
    SCOPED_TRACE(c.name);
    for (int call = 0; call < 3; ++call) {
      TemperatureRecord reading{0, -7};
      EXPECT_EQ(Temperature(static_cast<std::int32_t>(position), &reading), kStatusOk);
      EXPECT_EQ(reading.temperature, 61000);
    }
    // The three calls come well within any spacing.
    const std::string& busId = cards[position].address;
    const std::string perRead = OneNvmlRead(busId);
    if (c.held) {
      EXPECT_EQ(journal_.FreshCalls(), NvmlOpeningRead(busId) + kNvmlHeldRead + kNvmlHeldRead);
      shutdowns += kNvmlShutdown;
    } else {
      EXPECT_EQ(journal_.FreshCalls(), c.spaced ? perRead : perRead + perRead + perRead);
    }
  }
  EXPECT_EQ(Destroy(), kStatusOk);
  EXPECT_EQ(journal_.Fresh(), shutdowns) << "one shutdown for every card held";
}

TEST_F(NvidiaCards, AHeldCardFoundAbleToSleepLetsGoAtOnce) {
  PciCard card = SpacedCard(Nvidia("0000:09:00.0", 0));
  card.runtimeStatus = "unsupported";
  Install({card});
  ASSERT_EQ(Create(), kStatusOk);
  TemperatureRecord reading{0, -7};
  EXPECT_EQ(Temperature(0, &reading), kStatusOk);
  EXPECT_EQ(journal_.FreshCalls(), NvmlOpeningRead("0000:09:00.0"));
  // Runtime power management now on: the call comes within the spacing and
  // answers the last reading, but the hold is not kept until the next read.
  ASSERT_TRUE(bed_.Overwrite(card.KernelPath() + "/power/runtime_status", "active\n"));
  reading.temperature = -7;
  EXPECT_EQ(Temperature(0, &reading), kStatusOk);
  EXPECT_EQ(reading.temperature, 61000);
  EXPECT_EQ(journal_.Fresh(), kNvmlShutdown);
  EXPECT_EQ(Destroy(), kStatusOk);
  EXPECT_EQ(journal_.Fresh(), "");
}

// A device unplugged and added again is another device to NVML: the handle
// found before is let go with the device, and looked up again by the PCI
// bus id once it is back.
TEST_F(NvidiaCards, AHeldCardLooksItsHandleUpAgainWhenItsDeviceIsBack) {
  const PciCard card = Nvidia("0000:09:00.0", 0);
  Install({card});
  ASSERT_EQ(Create(), kStatusOk);
  TemperatureRecord reading{0, -7};
  EXPECT_EQ(Temperature(0, &reading), kStatusOk);
  EXPECT_EQ(journal_.FreshCalls(), NvmlOpeningRead("0000:09:00.0"));
  bed_.Remove(card.KernelPath());
  EXPECT_EQ(Temperature(0, &reading), kStatusGone);
  EXPECT_EQ(journal_.Fresh(), kNvmlShutdown);
  EXPECT_EQ(Temperature(0, &reading), kStatusGone);
  EXPECT_EQ(journal_.Fresh(), "") << "nothing is asked while the device is gone";
  Install({card});
  reading.temperature = -7;
  EXPECT_EQ(Temperature(0, &reading), kStatusOk);
  EXPECT_EQ(reading.temperature, 61000);
  EXPECT_EQ(journal_.Fresh(), NvmlOpeningRead("0000:09:00.0"));
  EXPECT_EQ(Temperature(0, &reading), kStatusOk);
  EXPECT_EQ(journal_.Fresh(), kNvmlHeldRead);
}

TEST_F(KernelCalls, ACardWithoutAReadablePciIdentityIsLeftOut) {
  PciCard garbage = CardAt("0000:01:00.0", 0);
  garbage.vendor = "0xzz";
  PciCard tooWide = CardAt("0000:02:00.0", 1);
  tooWide.revision = "0x100";
  Install({garbage, tooWide, CardAt("0000:03:00.0", 2)});
  ASSERT_EQ(Create(), kStatusOk);
  const std::vector<AdapterInfoRecord> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].osDisplayIndex, 2);
}

TEST_F(KernelCalls, ARepeatedCreateTakesTheListAfresh) {
  Install({CardAt("0000:01:00.0", 0)});
  ASSERT_EQ(Create(), kStatusOk);
  EXPECT_EQ(Count(), 1);
  Install({CardAt("0000:02:00.0", 1)});
  EXPECT_EQ(Count(), 1);
  ASSERT_EQ(Create(), kStatusOk);
  EXPECT_EQ(Count(), 2);
}

}  // namespace
}  // namespace kernel
