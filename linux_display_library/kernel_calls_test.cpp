// The module's calls against umockdev test beds: this program runs under
// umockdev's preload library, so the code reads /sys as on a machine.

#include "kernel_calls.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

Hwmon Sensor(int number, const std::string& value) { return Hwmon{number, value}; }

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

TEST_F(KernelCalls, TheSensorIsTheLowestNumberedHwmonThatHasOne) {
  PciCard numeric = CardAt("0000:01:00.0", 0);
  numeric.hwmons = {Sensor(10, "10000"), Sensor(2, "2000")};
  PciCard skipsOne = CardAt("0000:02:00.0", 1);
  skipsOne.hwmons = {Hwmon{1, std::nullopt}, Sensor(3, "3000")};
  PciCard none = CardAt("0000:03:00.0", 2);
  none.hwmons = {Hwmon{0, std::nullopt}};
  Install({numeric, skipsOne, none, CardAt("0000:04:00.0", 3)});
  ASSERT_EQ(Create(), kStatusOk);
  struct Case {
    std::int32_t status;
    std::int32_t temperature;
  };
  const Case cases[] = {
      {kStatusOk, 2000}, {kStatusOk, 3000}, {kStatusNoSensor, -7}, {kStatusNoSensor, -7}};
  for (std::int32_t position = 0; position < 4; ++position) {
    TemperatureRecord reading{-7, -7};
    EXPECT_EQ(Temperature(position, &reading), cases[position].status) << position;
    EXPECT_EQ(reading.temperature, cases[position].temperature) << position;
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

TEST_F(KernelCalls, ASuspendedDeviceIsNeverRead) {
  PciCard asleep = CardAt("0000:03:00.0", 0);
  asleep.runtimeStatus = "suspended";
  // A sensor that would fail if it were read: only the sleep can answer.
  asleep.hwmons = {Sensor(0, "not a number")};
  PciCard withoutPowerManagement = CardAt("0000:04:00.0", 1);
  withoutPowerManagement.runtimeStatus.reset();
  withoutPowerManagement.hwmons = {Sensor(1, "41000")};
  Install({asleep, withoutPowerManagement});
  ASSERT_EQ(Create(), kStatusOk);

  TemperatureRecord reading{0, -7};
  EXPECT_EQ(Temperature(0, &reading), kStatusAsleep);
  EXPECT_EQ(reading.temperature, -7);
  EXPECT_EQ(Temperature(1, &reading), kStatusOk);
  EXPECT_EQ(reading.temperature, 41000);

  // The device wakes: the next call reads its sensor.
  const std::string folder = asleep.KernelPath();
  ASSERT_TRUE(bed_.Overwrite(folder + "/hwmon/hwmon0/temp1_input", "47000\n"));
  ASSERT_TRUE(bed_.Overwrite(folder + "/power/runtime_status", "active\n"));
  EXPECT_EQ(Temperature(0, &reading), kStatusOk);
  EXPECT_EQ(reading.temperature, 47000);
  ASSERT_TRUE(bed_.Overwrite(folder + "/power/runtime_status", "suspended\n"));
  EXPECT_EQ(Temperature(0, &reading), kStatusAsleep);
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
