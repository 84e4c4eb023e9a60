// The module's calls against a scripted Windows (scripted_system.h), and its
// hand-over to a vendor library that the simulated library stands in for.

#include "windows_calls.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scripted_system.h"
#include "windows_text.h"

namespace windows {
namespace {

// The display adapter class GUID. PciDevice's driver keys sit under it, and a record's driverPath
// is expected to be kClassKeyFolder followed by that key.
constexpr wchar_t kDriverClass[] = L"{4d36e968-e325-11ce-bfc1-08002be10318}";
constexpr char kClassKeyFolder[] =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\";

// A present PCI adapter named `PCI\ids\instance`, whose first hardware ID is `PCI\ids`, the ID a
// display device reports. Its driver key ends in 000 plus the instance's first character, so
// instance "3&11583659&0&0041" gives ...\0003. `address` holds the device number in the high word
// and the function in the low word: 0x00010002 is device 1, function 2.
ScriptedDevice PciDevice(const std::wstring& ids, const std::wstring& instance, DWORD bus,
                         DWORD address) {
  ScriptedDevice device;
  device.instanceId = L"PCI\\" + ids + L"\\" + instance;
  device.interfacePath = L"\\\\?\\pci#" + ids + L"#" + instance + L"#{5b45201d}";
  device.hardwareIds = {L"PCI\\" + ids, L"PCI\\VEN_1111&CC_030000"};
  device.description = L"Adapter " + instance;
  device.driverKey = std::wstring(kDriverClass) + L"\\000" + instance.substr(0, 1);
  device.bus = bus;
  device.address = address;
  // Every such adapter reports 415 tenths, which Temperature answers as 41500 thousandths.
  device.temperatureTenths = 415;
  return device;
}

// A display device whose LUID the graphics kernel does not give.
ScriptedDisplay Display(const std::wstring& name, const std::wstring& id, const std::wstring& key,
                        DWORD stateFlags = DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) {
  ScriptedDisplay display;
  display.name = name;
  display.id = id;
  display.key = key;
  display.stateFlags = stateFlags;
  return display;
}

class WindowsCalls : public ::testing::Test {
 protected:
  // The library's state is process-wide, so each test ends with Destroy and leaves nothing behind
  // for the next one.
  void TearDown() override { Destroy(); }

  void Start() {
    // The functions read the script as it stands at each call. Tests change nowMs and
    // temperatureTenths after Start, and the library sees the change.
    system_ = ScriptedFunctions(script_);
    ASSERT_EQ(Create(system_, nullptr, nullptr, 1), kStatusOk);
  }

  std::vector<AdapterInfoRecord> Records() {
    std::int32_t count = -1;
    EXPECT_EQ(NumberOfAdapters(&count), kStatusOk);
    // One spare record keeps data() non-null when there are zero adapters, where a null table
    // would be refused. Only count records' worth of bytes are offered, so the spare is never
    // written and is dropped afterwards.
    std::vector<AdapterInfoRecord> table(static_cast<std::size_t>(count) + 1);
    EXPECT_EQ(AdapterInfo(table.data(), count * 1572), kStatusOk);
    table.pop_back();
    return table;
  }

  // The status and temperature of one reading, the record's size untouched.
  std::pair<std::int32_t, std::int32_t> Read(std::int32_t position) {
    // Size 77 and temperature -1 show what the call wrote: the size must stay 77, and -1 remains
    // on any failing status.
    TemperatureRecord reading{77, -1};
    const std::int32_t status = Temperature(position, 0, &reading);
    EXPECT_EQ(reading.size, 77);
    return {status, reading.temperature};
  }

  Script script_;
  SystemFunctions system_;
};

// The software device inserted first is dropped. The other two, scripted with bus 3 before bus 1,
// come back sorted by bus.
TEST_F(WindowsCalls, RecordsComeFromPlugAndPlayAndTheDisplaysInBusOrder) {
  script_.devices = {
      PciDevice(L"VEN_10DE&DEV_2684&SUBSYS_16F110DE&REV_A1", L"4&2A9F1C3&0&0008", 3, 0x00010002),
      PciDevice(L"VEN_1002&DEV_73BF&SUBSYS_0E3A1002&REV_C1", L"3&11583659&0&0041", 1, 0),
  };
  script_.devices[0].friendlyName = L"Friendly Graphics";
  // A software adapter is no graphics card.
  ScriptedDevice software = PciDevice(L"VEN_1414&DEV_008C", L"0000", 0, 0);
  // The enumerator ROOT marks a software device, which the list leaves out.
  software.instanceId = L"ROOT\\BasicRender\\0000";
  script_.devices.insert(script_.devices.begin(), software);
  // DISPLAY1 has flags 0, so it is not attached and the first adapter gets no display. DISPLAY2
  // matches the second adapter's ID in lower case and comes before DISPLAY3, which has the same
  // ID.
  script_.displays = {
      Display(L"\\\\.\\DISPLAY1", L"PCI\\VEN_1002&DEV_73BF&SUBSYS_0E3A1002&REV_C1",
              L"\\VideoKey\\1", 0),
      Display(L"\\\\.\\DISPLAY2", L"pci\\ven_10de&dev_2684&subsys_16f110de&rev_a1",
              L"\\VideoKey\\2"),
      Display(L"\\\\.\\DISPLAY3", L"PCI\\VEN_10DE&DEV_2684&SUBSYS_16F110DE&REV_A1",
              L"\\VideoKey\\3"),
  };
  Start();
  const std::vector<AdapterInfoRecord> records = Records();
  ASSERT_EQ(records.size(), 2u);

  const AdapterInfoRecord& first = records[0];
  EXPECT_EQ(first.size, 1572);
  EXPECT_EQ(first.adapterIndex, 0);
  EXPECT_STREQ(first.udid, "PCI_VEN_1002&DEV_73BF&SUBSYS_0E3A1002&REV_C1_3&11583659&0&0041");
  EXPECT_EQ(first.busNumber, 1);
  EXPECT_EQ(first.deviceNumber, 0);
  EXPECT_EQ(first.functionNumber, 0);
  EXPECT_EQ(first.vendorId, 0x1002);
  EXPECT_STREQ(first.adapterName, "Adapter 3&11583659&0&0041");
  // Its only display is not attached to the desktop.
  EXPECT_STREQ(first.displayName, "");
  EXPECT_STREQ(first.driverPathExt, "");
  EXPECT_EQ(first.osDisplayIndex, -1);
  // The driver key of instance "3&11583659&0&0041" ends in 0003.
  EXPECT_EQ(std::string(first.driverPath),
            std::string(kClassKeyFolder) + "{4d36e968-e325-11ce-bfc1-08002be10318}\\0003");
  EXPECT_STREQ(first.pnpString, "PCI\\VEN_1002&DEV_73BF&SUBSYS_0E3A1002&REV_C1");
  EXPECT_EQ(first.present, 1);
  EXPECT_EQ(first.exist, 1);

  const AdapterInfoRecord& second = records[1];
  EXPECT_EQ(second.adapterIndex, 1);
  EXPECT_STREQ(second.udid, "PCI_VEN_10DE&DEV_2684&SUBSYS_16F110DE&REV_A1_4&2A9F1C3&0&0008");
  EXPECT_EQ(second.busNumber, 3);
  EXPECT_EQ(second.deviceNumber, 1);
  EXPECT_EQ(second.functionNumber, 2);
  EXPECT_EQ(second.vendorId, 0x10DE);
  EXPECT_STREQ(second.adapterName, "Friendly Graphics");
  // The first attached display whose ID matches, in any case.
  EXPECT_STREQ(second.displayName, "\\\\.\\DISPLAY2");
  EXPECT_STREQ(second.driverPathExt, "\\VideoKey\\2");
  // osDisplayIndex is DISPLAY2's position among the displays, counting from 0.
  EXPECT_EQ(second.osDisplayIndex, 1);
  EXPECT_STREQ(second.pnpString, "PCI\\VEN_10DE&DEV_2684&SUBSYS_16F110DE&REV_A1");

  std::int32_t id = -1;
  std::int32_t active = -1;
  EXPECT_EQ(AdapterId(0, &id), kStatusOk);
  // Bus 1, device 0, function 0 gives 1 << 8 = 256.
  EXPECT_EQ(id, 1 << 8);
  EXPECT_EQ(AdapterActive(0, &active), kStatusOk);
  EXPECT_EQ(active, 0);
  EXPECT_EQ(AdapterId(1, &id), kStatusOk);
  // Bus 3, with device 1 and function 2 from address 0x00010002, gives 768 + 8 + 2 = 778.
  EXPECT_EQ(id, (3 << 8) | (1 << 3) | 2);
  EXPECT_EQ(AdapterActive(1, &active), kStatusOk);
  EXPECT_EQ(active, 1);
}

TEST_F(WindowsCalls, ADescriptionOutsideAsciiIsInTheAnsiCodePageAndCut) {
  script_.devices = {PciDevice(L"VEN_8086&DEV_56A0&REV_08", L"1", 0, 0)};
  // A description with two é characters and 300 x characters, longer than the field holds.
  script_.devices[0].description = L"Carte graphique \u00e9l\u00e9gante " + std::wstring(300, L'x');
  Start();
  const AdapterInfoRecord record = Records().at(0);
  // The expected text is the description converted to the ANSI code page and cut to
  // kAdlTextFieldSize - 1 bytes, which leaves room for the terminating zero; the size check shows
  // that this is 255 bytes.
  const std::string expected =
      NarrowText(*script_.devices[0].description, CP_ACP, kAdlTextFieldSize - 1);
  EXPECT_EQ(std::string(record.adapterName), expected);
  EXPECT_EQ(expected.size(), 255u);
  // The text itself is checked only under code page 1252, where é is known to become the single
  // byte 0xE9.
  if (GetACP() == 1252) {
    EXPECT_EQ(expected.substr(0, 25), "Carte graphique \xe9l\xe9gante ");
  }
}

TEST_F(WindowsCalls, AdaptersWithoutLocationKeepTheSystemsOrderAtZero) {
  // Scripted in the reverse order of their IDs. The first two have no bus or address, and the
  // third has bus 0 but no address. All sort as 0, 0, 0 and keep the scripted order, as the udid
  // checks show.
  script_.devices = {PciDevice(L"VEN_0000&DEV_0002&REV_00", L"2", 0, 0),
                     PciDevice(L"VEN_0000&DEV_0001&REV_00", L"1", 0, 0),
                     PciDevice(L"VEN_0000&DEV_0000&REV_00", L"0", 0, 0)};
  script_.devices[0].bus.reset();
  script_.devices[0].address.reset();
  script_.devices[1].bus.reset();
  script_.devices[1].address.reset();
  script_.devices[2].bus = 0;
  script_.devices[2].address.reset();
  // The third device also lacks a description and a driver key, and both fields come back empty.
  script_.devices[2].description.reset();
  script_.devices[2].driverKey.reset();
  Start();
  const std::vector<AdapterInfoRecord> records = Records();
  ASSERT_EQ(records.size(), 3u);
  for (std::size_t position = 0; position < 3; ++position) {
    EXPECT_EQ(records[position].busNumber, 0);
    EXPECT_EQ(records[position].deviceNumber, 0);
    EXPECT_EQ(records[position].functionNumber, 0);
    std::int32_t id = -1;
    EXPECT_EQ(AdapterId(static_cast<std::int32_t>(position), &id), kStatusOk);
    EXPECT_EQ(id, 0);
  }
  EXPECT_STREQ(records[0].udid, "PCI_VEN_0000&DEV_0002&REV_00_2");
  EXPECT_STREQ(records[1].udid, "PCI_VEN_0000&DEV_0001&REV_00_1");
  EXPECT_STREQ(records[2].udid, "PCI_VEN_0000&DEV_0000&REV_00_0");
  // No name and no driver: empty, not made up.
  EXPECT_STREQ(records[2].adapterName, "");
  EXPECT_STREQ(records[2].driverPath, "");
}

// A device on another bus than PCI: `enumerator\ids\instance`.
ScriptedDevice OtherDevice(const std::wstring& enumerator, const std::wstring& ids,
                           const std::wstring& instance) {
  // Built on PciDevice, then given the other enumerator's instance ID and interface path and a
  // single hardware ID. Its bus and address stay 0.
  ScriptedDevice device = PciDevice(ids, instance, 0, 0);
  device.instanceId = enumerator + L"\\" + ids + L"\\" + instance;
  device.interfacePath = L"\\\\?\\" + enumerator + L"#" + ids + L"#" + instance + L"#{5b45201d}";
  device.hardwareIds = {enumerator + L"\\" + ids};
  return device;
}

// Only the low part is set. Luid(0) is the value the list treats as no LUID.
LUID Luid(DWORD low) {
  LUID luid{};
  luid.LowPart = low;
  return luid;
}

TEST_F(WindowsCalls, HardwareOnAnyBusIsListedAfterPciAndSoftwareDevicesAreNot) {
  // Plug and Play gives this USB device bus 3 and an address, yet its record shows 0, since only
  // PCI's numbers are used.
  ScriptedDevice usb = OtherDevice(L"USB", L"VID_17E9&PID_4301&REV_3101&MI_00", L"7&2B1F&0&0000");
  // Plug and Play's numbers for a USB device are not PCI's.
  usb.bus = 3;
  usb.address = 0x00050001;
  ScriptedDevice unreadable = PciDevice(L"VEN_1002&DEV_0001&REV_00", L"9", 0, 0);
  // With its instance ID unreadable, the adapter is not listed.
  unreadable.instanceId.clear();
  // Ten devices, five kept. SWD, ROOT, their lower-case forms and the unreadable device are
  // dropped. The two PCI adapters come first, bus 0 before bus 2, then USB, ACPI and VMBUS in
  // scripted order.
  script_.devices = {
      OtherDevice(L"SWD", L"REMOTEDISPLAYENUM", L"RDPIDD_INDIRECTDISPLAY&SESSIONID_0002"),
      usb,
      OtherDevice(L"ROOT", L"DISPLAY", L"0000"),
      OtherDevice(L"ACPI", L"VEN_QCOM&DEV_0C36&SUBSYS_CRD08380&REV_0087", L"2&DABA3FF&0"),
      PciDevice(L"VEN_10DE&DEV_2684&REV_A1", L"4&1&0&0008", 2, 0),
      OtherDevice(L"root", L"BasicRender", L"0000"),
      OtherDevice(L"VMBUS", L"{DA0A7802-E377-4AAC-8E77-0558EB1073F8}",
                  L"{5620E0C7-8062-4DCE-AEB7-520C7EF76171}"),
      unreadable,
      PciDevice(L"VEN_8086&DEV_591D&REV_04", L"3&1&1&10", 0, 0x00020000),
      OtherDevice(L"swd", L"MSRRAS", L"MS_NDISWANIP"),
  };
  Start();
  const std::vector<AdapterInfoRecord> records = Records();
  ASSERT_EQ(records.size(), 5u);
  struct Expected {
    const char* udid;
    std::int32_t bus;
    std::int32_t device;
    std::int32_t vendor;
    const char* pnp;
    std::int32_t id;
  };
  // On PCI, bus 0 device 2 gives 2 << 3 = 16, and bus 2 device 0 gives 2 << 8 = 512; adapters off
  // PCI get 0. The USB record's pnpString lacks the &MI_00 of its hardware ID.
  const Expected expected[] = {
      {"PCI_VEN_8086&DEV_591D&REV_04_3&1&1&10", 0, 2, 0x8086, "PCI\\VEN_8086&DEV_591D&REV_04", 16},
      {"PCI_VEN_10DE&DEV_2684&REV_A1_4&1&0&0008", 2, 0, 0x10DE, "PCI\\VEN_10DE&DEV_2684&REV_A1",
       512},
      {"USB_VID_17E9&PID_4301&REV_3101&MI_00_7&2B1F&0&0000", 0, 0, 0x17E9,
       "USB\\VID_17E9&PID_4301&REV_3101", 0},
      {"ACPI_VEN_QCOM&DEV_0C36&SUBSYS_CRD08380&REV_0087_2&DABA3FF&0", 0, 0, 0x4D4F4351,
       "ACPI\\VEN_QCOM&DEV_0C36&SUBSYS_CRD08380&REV_0087", 0},
      {"VMBUS_{DA0A7802-E377-4AAC-8E77-0558EB1073F8}_{5620E0C7-8062-4DCE-AEB7-520C7EF76171}", 0, 0,
       0, "VMBUS\\{DA0A7802-E377-4AAC-8E77-0558EB1073F8}", 0},
  };
  for (std::size_t position = 0; position < records.size(); ++position) {
    const AdapterInfoRecord& record = records[position];
    const Expected& want = expected[position];
    EXPECT_STREQ(record.udid, want.udid);
    EXPECT_EQ(record.busNumber, want.bus) << want.udid;
    EXPECT_EQ(record.deviceNumber, want.device) << want.udid;
    EXPECT_EQ(record.functionNumber, 0) << want.udid;
    EXPECT_EQ(record.vendorId, want.vendor) << want.udid;
    EXPECT_STREQ(record.pnpString, want.pnp);
    std::int32_t id = -1;
    EXPECT_EQ(AdapterId(static_cast<std::int32_t>(position), &id), kStatusOk);
    EXPECT_EQ(id, want.id) << want.udid;
  }
}

TEST_F(WindowsCalls, ADisplayBelongsToTheAdapterTheGraphicsKernelNames) {
  constexpr wchar_t kFirstId[] = L"PCI\\VEN_10DE&DEV_2204&SUBSYS_161319DA&REV_A1";
  constexpr wchar_t kSecondId[] = L"PCI\\VEN_10DE&DEV_2206&SUBSYS_161319DA&REV_A1";
  // Each case scripts two adapters, on bus 1 and bus 33, and two displays: a detached one on the
  // first adapter's ID, and an attached one whose ID and LUID the case picks. owner is the
  // position that gets the attached display.
  struct Case {
    const char* what;
    bool identical;  // both cards have the first one's hardware ID
    LUID first;
    LUID second;
    std::optional<LUID> display;  // the display-name open's answer
    bool withoutDisplayNameOpen;
    const wchar_t* displayId;
    int owner;  // the position that gets the display; -1: none
  };
  // Identical IDs leave only the LUID to decide, so when the cards' LUIDs are 0 or the display's
  // is unknown, no adapter gets the display. With different IDs, a LUID that names no adapter
  // gives none, while a missing LUID on either side falls back to the one adapter whose first
  // hardware ID is kSecondId, at position 1.
  const Case cases[] = {
      {"identical cards, told apart by the kernel", true, Luid(0x10), Luid(0x20), Luid(0x20), false,
       kFirstId, 1},
      {"identical cards, the first one", true, Luid(0x10), Luid(0x20), Luid(0x10), false, kFirstId,
       0},
      {"identical cards without the cards' LUIDs: no guess", true, Luid(0), Luid(0), Luid(0x20),
       false, kFirstId, -1},
      {"identical cards without the display's LUID: no guess", true, Luid(0x10), Luid(0x20),
       std::nullopt, false, kFirstId, -1},
      {"the kernel names another adapter: not the one with the ID", false, Luid(0x10), Luid(0x20),
       Luid(0x30), false, kSecondId, -1},
      {"a LUID of 0 is unknown: the one adapter with the ID", false, Luid(0), Luid(0), Luid(0x10),
       false, kSecondId, 1},
      {"the display-name open fails: the one adapter with the ID", false, Luid(0x10), Luid(0x20),
       std::nullopt, false, kSecondId, 1},
      {"the system lacks the display-name open: by the ID", false, Luid(0x10), Luid(0x20),
       Luid(0x10), true, kSecondId, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh script for each case, so counters such as displaysOpened start at zero.
    script_ = Script();
    script_.devices = {PciDevice(L"VEN_10DE&DEV_2204&SUBSYS_161319DA&REV_A1", L"4&1&0&0008", 1, 0),
                       PciDevice(c.identical ? L"VEN_10DE&DEV_2204&SUBSYS_161319DA&REV_A1"
                                             : L"VEN_10DE&DEV_2206&SUBSYS_161319DA&REV_A1",
                                 L"4&1&0&0018", 33, 0)};
    script_.devices[0].luid = c.first;
    script_.devices[1].luid = c.second;
    // The detached display shares the first adapter's ID and LUID, so only its missing attached
    // flag keeps it from that adapter.
    ScriptedDisplay detached = Display(L"\\\\.\\DISPLAY1", kFirstId, L"\\Key\\1", 0);
    detached.luid = c.first;
    ScriptedDisplay attached = Display(L"\\\\.\\DISPLAY2", c.displayId, L"\\Key\\2");
    attached.luid = c.display;
    script_.displays = {detached, attached};
    system_ = ScriptedFunctions(script_);
    if (c.withoutDisplayNameOpen) {
      // Without the display-name open, no display has a LUID, so the ID decides.
      system_.D3DKMTOpenAdapterFromGdiDisplayName = nullptr;
    }
    ASSERT_EQ(Create(system_, nullptr, nullptr, 1), kStatusOk);
    const std::vector<AdapterInfoRecord> records = Records();
    ASSERT_EQ(records.size(), 2u);
    for (int position = 0; position < 2; ++position) {
      const bool owns = position == c.owner;
      EXPECT_STREQ(records[position].displayName, owns ? "\\\\.\\DISPLAY2" : "") << position;
      EXPECT_STREQ(records[position].driverPathExt, owns ? "\\Key\\2" : "") << position;
      EXPECT_EQ(records[position].osDisplayIndex, owns ? 1 : -1) << position;
      std::int32_t active = -1;
      EXPECT_EQ(AdapterActive(position, &active), kStatusOk);
      EXPECT_EQ(active, owns ? 1 : 0) << position;
    }
    // Only displays attached to the desktop are asked about, and what is
    // opened is closed again.
    EXPECT_EQ(script_.displaysOpened[0], 0);
    EXPECT_EQ(script_.displaysClosed, script_.displaysOpened);
    Destroy();
  }
}

// The process's end: what the library still holds must not be given back
// then, by a destructor that runs when the module is unloaded.
BOOL WINAPI DestroyListAtExit(HDEVINFO) { std::_Exit(3); }
NtStatus WINAPI CloseAdapterAtExit(const KmtCloseAdapter*) { std::_Exit(4); }

// Runs in a child process. The script and functions are static, so they outlive Create's pointer
// to them until the end. std::exit runs static destructors, and the exit-time functions above
// would end the child with 3 or 4 if the device information set or an adapter were given back
// then. opened[0] == 1 ensures there is a handle that could have been closed.
TEST(WindowsCallsAtExit, NothingIsGivenBackWhenTheProcessEndsWithoutDestroy) {
  EXPECT_EXIT(
      {
        static Script script;
        script.devices = {PciDevice(L"VEN_10DE&DEV_2684&REV_A1", L"4&1&0&0008", 1, 0)};
        static SystemFunctions system = ScriptedFunctions(script);
        system.SetupDiDestroyDeviceInfoList = DestroyListAtExit;
        system.D3DKMTCloseAdapter = CloseAdapterAtExit;
        std::exit(Create(system, nullptr, nullptr, 1) == kStatusOk && script.opened[0] == 1 ? 0
                                                                                            : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(WindowsCalls, ThePowerDataDecidesWhetherTheKernelIsAsked) {
  struct Case {
    std::optional<int> powerState;
    DEVPROPTYPE type;
    std::int32_t status;
    int queries;
  };
  // Plug and Play power state values: 1 to 4 are D0 to D3, while 0 and 5 name no device state.
  const Case cases[] = {
      {1, kDevicePropertyBinary, kStatusOk, 1},             // D0
      {std::nullopt, kDevicePropertyBinary, kStatusOk, 1},  // no power data, as on Wine
      {2, kDevicePropertyBinary, kStatusAsleep, 0},
      {3, kDevicePropertyBinary, kStatusAsleep, 0},
      {4, kDevicePropertyBinary, kStatusAsleep, 0},  // D3
      {0, kDevicePropertyBinary, kStatusUnreadable, 0},
      {5, kDevicePropertyBinary, kStatusUnreadable, 0},
      {1, 0x12, kStatusUnreadable, 0},  // a string, not power data
  };
  for (const Case& c : cases) {
    Script script;
    script.devices = {PciDevice(L"VEN_10DE&DEV_2684&REV_A1", L"1", 1, 0)};
    script.devices[0].powerState = c.powerState;
    script.devices[0].powerDataType = c.type;
    system_ = ScriptedFunctions(script);
    ASSERT_EQ(Create(system_, nullptr, nullptr, 1), kStatusOk);
    const auto [status, temperature] = Read(0);
    EXPECT_EQ(status, c.status) << "power state " << c.powerState.value_or(-1);
    // 415 tenths is read as 41500. On any other status, the -1 put there by Read remains.
    EXPECT_EQ(temperature, c.status == kStatusOk ? 41500 : -1);
    // An adapter that is not awake is asked neither its type nor its temperature, and its power
    // data is read exactly once per call.
    EXPECT_EQ(script.perfDataQueries[0], c.queries);
    EXPECT_EQ(script.typeQueries[0], c.queries);
    EXPECT_EQ(script.powerDataReads[0], 1);
    Destroy();
  }
}

TEST_F(WindowsCalls, NoSensorWithoutTheKernelsAnswer) {
  struct Case {
    const char* what;
    void (*change)(ScriptedDevice&, SystemFunctions&);
    std::int32_t status;
  };
  // Each change is made after the functions are built and before Create. Device changes are seen
  // because the functions read the script live, and function changes because Create takes the
  // table as it then is.
  const Case cases[] = {
      {"a temperature", [](ScriptedDevice&, SystemFunctions&) {}, kStatusOk},
      {"no query function",
       [](ScriptedDevice&, SystemFunctions& system) { system.D3DKMTQueryAdapterInfo = nullptr; },
       kStatusNoSensor},
      {"no open function",
       [](ScriptedDevice&, SystemFunctions& system) {
         system.D3DKMTOpenAdapterFromDeviceName = nullptr;
       },
       kStatusNoSensor},
      {"the adapter cannot be opened",
       [](ScriptedDevice& device, SystemFunctions&) {
         // A failing NTSTATUS, so the open fails and the adapter gets no kernel handle.
         device.openStatus = static_cast<NtStatus>(0xC0000001);
       },
       kStatusNoSensor},
      {"the query fails",
       [](ScriptedDevice& device, SystemFunctions&) { device.temperatureTenths.reset(); },
       kStatusNoSensor},
      {"the driver reports 0",
       [](ScriptedDevice& device, SystemFunctions&) { device.temperatureTenths = 0; },
       kStatusNoSensor},
      {"more than the record holds",
       [](ScriptedDevice& device, SystemFunctions&) { device.temperatureTenths = 21474837; },
       kStatusUnreadable},
  };
  for (const Case& c : cases) {
    Script script;
    script.devices = {PciDevice(L"VEN_10DE&DEV_2684&REV_A1", L"1", 1, 0)};
    system_ = ScriptedFunctions(script);
    c.change(script.devices[0], system_);
    ASSERT_EQ(Create(system_, nullptr, nullptr, 1), kStatusOk);
    EXPECT_EQ(Read(0).first, c.status) << c.what;
    Destroy();
  }
}

TEST_F(WindowsCalls, TheDiscreteHalfOfAHybridPairIsAskedOnceInTenSeconds) {
  script_.devices = {PciDevice(L"VEN_8086&DEV_A7A0&REV_04", L"0", 0, 0x00020000),
                     PciDevice(L"VEN_10DE&DEV_28E0&REV_A1", L"1", 1, 0)};
  // The hybrid discrete flag plus another bit: only the flag is tested.
  script_.devices[1].adapterType = kAdapterTypeHybridDiscrete | (1u << 13);
  script_.devices[1].temperatureTenths = 503;
  Start();
  // At 1000 ms the first query gives 50300. At 3000 and 10999 less than 10000 ms have passed, so
  // 555 is not yet seen; at 11000 exactly 10000 have, and 55500 is read. The 0 put in at 13000
  // shows only at the query at 21000, as no sensor, and that status repeats until 31000 reads 600
  // tenths.
  const struct {
    ULONGLONG nowMs;
    ULONG tenths;
    std::int32_t discrete;
    int discreteQueries;
  } steps[] = {
      {1000, 503, 50300, 1},
      {3000, 555, 50300, 1},
      {10999, 555, 50300, 1},
      {11000, 555, 55500, 2},
      {13000, 0, 55500, 2},
      {21000, 0, kStatusNoSensor, 3},
      {23000, 600, kStatusNoSensor, 3},
      {31000, 600, 60000, 4},
  };
  int integratedQueries = 0;
  for (const auto& step : steps) {
    script_.nowMs = step.nowMs;
    script_.devices[1].temperatureTenths = step.tenths;
    const auto [status, temperature] = Read(1);
    if (step.discrete < 0) {
      EXPECT_EQ(status, step.discrete) << "at " << step.nowMs << " ms";
    } else {
      EXPECT_EQ(status, kStatusOk) << "at " << step.nowMs << " ms";
      EXPECT_EQ(temperature, step.discrete) << "at " << step.nowMs << " ms";
    }
    EXPECT_EQ(script_.perfDataQueries[1], step.discreteQueries) << "at " << step.nowMs << " ms";
    // The other adapter is no hybrid's discrete half: asked every time.
    EXPECT_EQ(Read(0), std::make_pair(kStatusOk, 41500));
    EXPECT_EQ(script_.perfDataQueries[0], ++integratedQueries);
  }
  // The type is asked once.
  EXPECT_EQ(script_.typeQueries[1], 1);
}

TEST_F(WindowsCalls, BadArgumentsAndCallsOutsideCreateAndDestroy) {
  // -7 marks that nothing was written by a failing call.
  std::int32_t value = -7;
  TemperatureRecord reading{0, -7};
  // Before Create, every call, Destroy included, answers kStatusFailure.
  EXPECT_EQ(NumberOfAdapters(&value), kStatusFailure);
  EXPECT_EQ(AdapterId(0, &value), kStatusFailure);
  EXPECT_EQ(Temperature(0, 0, &reading), kStatusFailure);
  EXPECT_EQ(Destroy(), kStatusFailure);
  script_.devices = {PciDevice(L"VEN_10DE&DEV_2684&REV_A1", L"1", 1, 0)};
  Start();
  // After Create with one adapter, position 1, position -1 and null pointers all give
  // kStatusNoSuchAdapter.
  EXPECT_EQ(NumberOfAdapters(nullptr), kStatusNoSuchAdapter);
  EXPECT_EQ(AdapterId(1, &value), kStatusNoSuchAdapter);
  EXPECT_EQ(AdapterId(-1, &value), kStatusNoSuchAdapter);
  EXPECT_EQ(AdapterActive(0, nullptr), kStatusNoSuchAdapter);
  EXPECT_EQ(Temperature(1, 0, &reading), kStatusNoSuchAdapter);
  EXPECT_EQ(Temperature(0, 0, nullptr), kStatusNoSuchAdapter);
  EXPECT_EQ(value, -7);
  EXPECT_EQ(AdapterInfo(nullptr, 1572), kStatusNoSuchAdapter);
  // A table too small for one record gets nothing.
  AdapterInfoRecord record{};
  record.size = 99;
  // 1571 bytes is one less than a record, so no record fits: the answer is kStatusOk and the size
  // field stays 99.
  EXPECT_EQ(AdapterInfo(&record, 1571), kStatusOk);
  EXPECT_EQ(record.size, 99);

  // Destroy closes the one opened adapter and destroys the one device information set. Afterwards
  // calls fail again, as before Create.
  EXPECT_EQ(Destroy(), kStatusOk);
  EXPECT_EQ(script_.opened[0], 1);
  EXPECT_EQ(script_.closed[0], 1);
  EXPECT_EQ(script_.setsDestroyed, 1);
  EXPECT_EQ(NumberOfAdapters(&value), kStatusFailure);
}

TEST_F(WindowsCalls, ASystemWithoutPlugAndPlayOrDisplaysHasNoAdaptersOrNoDisplays) {
  script_.devices = {PciDevice(L"VEN_10DE&DEV_2684&REV_A1", L"1", 1, 0)};
  script_.displays = {Display(L"\\\\.\\DISPLAY1", L"PCI\\VEN_10DE&DEV_2684&REV_A1", L"\\Key")};
  system_ = ScriptedFunctions(script_);
  // Without display enumeration the adapter is still listed, but owns no display.
  system_.EnumDisplayDevicesW = nullptr;
  ASSERT_EQ(Create(system_, nullptr, nullptr, 1), kStatusOk);
  EXPECT_STREQ(Records().at(0).displayName, "");
  Destroy();
  system_ = ScriptedFunctions(script_);
  // Without instance IDs no interface can be listed, yet Create still answers kStatusOk, with zero
  // adapters.
  system_.SetupDiGetDeviceInstanceIdW = nullptr;
  ASSERT_EQ(Create(system_, nullptr, nullptr, 1), kStatusOk);
  EXPECT_EQ(Records().size(), 0u);
}

// The program's memory callback, as the vendor's library gets it.
void* GPUTRACE_STDCALL Allocate(std::int32_t byteCount) {
  // Zero-filled memory of the requested size, for the vendor's library.
  return std::calloc(1, static_cast<std::size_t>(byteCount));
}

// A folder of its own, named to the module as the system folder.
class HandOver : public WindowsCalls {
 protected:
  // A folder named after this process's ID, given to the script as the system folder where the
  // vendor's library is looked for. The environment variable tells the simulated library where to
  // write its journal of calls.
  void SetUp() override {
    wchar_t temporary[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, temporary), 0u);
    folder_ =
        std::wstring(temporary) + L"gputrace-hand-over-" + std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryW(folder_.c_str(), nullptr));
    script_.systemFolder = folder_;
    script_.devices = {PciDevice(L"VEN_10DE&DEV_2684&REV_A1", L"1", 1, 0)};
    journal_ = Narrow(folder_) + "\\journal.txt";
    _putenv_s("GPUTRACE_SIM_JOURNAL", journal_.c_str());
  }

  void TearDown() override {
    // Destroy comes first so the vendor's library is released before its file is deleted, since
    // the file of a loaded module cannot be deleted.
    Destroy();
    _putenv_s("GPUTRACE_SIM_JOURNAL", "");
    // Both names the library is looked for under, plus the journal.
    for (const wchar_t* name : {L"atiadlxx.dll", L"atiadlxy.dll", L"journal.txt"}) {
      DeleteFileW((folder_ + L"\\" + name).c_str());
    }
    RemoveDirectoryW(folder_.c_str());
  }

  static std::string Narrow(const std::wstring& text) { return NarrowText(text, CP_ACP, 4096); }

  // The build names its files by this machine's paths; under Wine a Linux
  // path is one on drive Z:.
  static std::wstring WindowsPath(std::wstring path) {
    // A path beginning with / becomes one on Z: with backslashes: /tmp/x gives Z:\tmp\x.
    if (!path.empty() && path[0] == L'/') {
      std::replace(path.begin(), path.end(), L'/', L'\\');
      path = L"Z:" + path;
    }
    return path;
  }

  void Place(const wchar_t* standIn, const wchar_t* name) {
    // FALSE lets the copy overwrite an existing file, which
    // TheFirstNameWinsAndAnIncompleteLibraryIsPassedOver relies on between its two Creates.
    ASSERT_TRUE(CopyFileW(WindowsPath(standIn).c_str(), (folder_ + L"\\" + name).c_str(), FALSE));
  }

  std::string Journal() {
    std::ifstream file(journal_, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::wstring folder_;
  std::string journal_;
};

TEST_F(HandOver, EveryCallGoesUnchangedToTheVendorsLibrary) {
  // The incomplete library under the first name is passed over, so the complete one under the
  // second name answers.
  Place(VENDOR_STAND_IN_INCOMPLETE, L"atiadlxx.dll");
  Place(VENDOR_STAND_IN, L"atiadlxy.dll");
  system_ = ScriptedFunctions(script_);
  ASSERT_EQ(Create(system_, nullptr, Allocate, 1), kStatusOk);
  // The simulated library's two adapters, not the script's one.
  std::int32_t count = -1;
  EXPECT_EQ(NumberOfAdapters(&count), kStatusOk);
  // Two adapters come from the simulated library, where the script has only one.
  EXPECT_EQ(count, 2);
  std::vector<AdapterInfoRecord> table(2);
  EXPECT_EQ(AdapterInfo(table.data(), 2 * 1572), kStatusOk);
  EXPECT_STREQ(table[0].adapterName, "Simulated Graphics SX-480");
  std::int32_t value = -1;
  EXPECT_EQ(AdapterId(1, &value), kStatusOk);
  EXPECT_EQ(AdapterActive(1, &value), kStatusOk);
  TemperatureRecord reading{};
  EXPECT_EQ(Temperature(1, 7, &reading), kStatusOk);
  // The vendor's own statuses come back as they are.
  const std::int32_t noSuchAdapter = Temperature(5, 0, &reading);
  EXPECT_NE(noSuchAdapter, kStatusOk);
  // While the vendor answers, no status has a meaning of this module's.
  EXPECT_EQ(StatusMeaning(kAdlMainControlCreate, kStatusFailure), nullptr);
  const std::wstring vendorPath = folder_ + L"\\atiadlxy.dll";
  EXPECT_NE(GetModuleHandleW(vendorPath.c_str()), nullptr);
  EXPECT_EQ(Destroy(), kStatusOk);
  // Destroy freed the vendor's library, so that module is no longer loaded.
  EXPECT_EQ(GetModuleHandleW(vendorPath.c_str()), nullptr) << "the vendor's library stays loaded";
  // The graphics kernel never opened the script's adapter: Windows was not asked.
  EXPECT_EQ(script_.opened[0], 0) << "Windows was asked as well";

  const std::string journal = Journal();
  // The 3144 in the journal is the byte count passed, 2 * 1572, showing the call reached the
  // vendor unchanged.
  for (const char* line :
       {"ADL_Main_Control_Create(1) -> 0\n", "ADL_Adapter_NumberOfAdapters_Get() -> 0 count=2\n",
        "ADL_Adapter_AdapterInfo_Get(3144) -> 0\n", "ADL_Adapter_ID_Get(1) -> 0\n",
        "ADL_Adapter_Active_Get(1) -> 0\n", "ADL_Overdrive5_Temperature_Get(1,7) -> 0\n",
        "ADL_Main_Control_Destroy() -> 0\n"}) {
    EXPECT_NE(journal.find(line), std::string::npos) << line << " not in\n" << journal;
  }
  EXPECT_NE(journal.find("ADL_Overdrive5_Temperature_Get(5,0) -> " + std::to_string(noSuchAdapter)),
            std::string::npos)
      << journal;
}

TEST_F(HandOver, TheFirstNameWinsAndAnIncompleteLibraryIsPassedOver) {
  // Both names hold the complete library. The first name, atiadlxx.dll, is loaded and the second
  // never is.
  Place(VENDOR_STAND_IN, L"atiadlxx.dll");
  Place(VENDOR_STAND_IN, L"atiadlxy.dll");
  system_ = ScriptedFunctions(script_);
  ASSERT_EQ(Create(system_, nullptr, Allocate, 0), kStatusOk);
  EXPECT_NE(GetModuleHandleW((folder_ + L"\\atiadlxx.dll").c_str()), nullptr);
  EXPECT_EQ(GetModuleHandleW((folder_ + L"\\atiadlxy.dll").c_str()), nullptr);
  Destroy();

  // The incomplete library is now under the first name and nothing is under the second. Neither is
  // taken, the incomplete one is not left loaded, and Windows answers with the script's one
  // adapter.
  Place(VENDOR_STAND_IN_INCOMPLETE, L"atiadlxx.dll");
  DeleteFileW((folder_ + L"\\atiadlxy.dll").c_str());
  ASSERT_EQ(Create(system_, nullptr, Allocate, 0), kStatusOk);
  std::int32_t count = -1;
  EXPECT_EQ(NumberOfAdapters(&count), kStatusOk);
  EXPECT_EQ(count, 1) << "the script's adapter";
  EXPECT_EQ(GetModuleHandleW((folder_ + L"\\atiadlxx.dll").c_str()), nullptr);
  EXPECT_NE(StatusMeaning(kAdlMainControlCreate, kStatusFailure), nullptr);
}

TEST_F(HandOver, NeverToItself) {
  Place(VENDOR_STAND_IN, L"atiadlxy.dll");
  // The file in the system folder is this module: the same handle.
  const HMODULE self = LoadLibraryW((folder_ + L"\\atiadlxy.dll").c_str());
  ASSERT_NE(self, nullptr);
  system_ = ScriptedFunctions(script_);
  ASSERT_EQ(Create(system_, self, Allocate, 1), kStatusOk);
  std::int32_t count = -1;
  EXPECT_EQ(NumberOfAdapters(&count), kStatusOk);
  EXPECT_EQ(count, 1) << "the script's adapter";
  // An empty journal shows that not even Create reached the simulated library.
  EXPECT_EQ(Journal(), "") << "the module called itself";
  // Balances the LoadLibraryW above.
  FreeLibrary(self);
}

}  // namespace
}  // namespace windows
