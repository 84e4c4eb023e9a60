#include "inventory/inventory.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fakes.h"

namespace {

template <std::size_t N>
void SetText(char (&field)[N], const char* text) {
  std::strncpy(field, text, N);
}

AdapterInfoRecord FullRecord() {
  AdapterInfoRecord record{};
  record.size = 1572;
  record.adapterIndex = 7;
  SetText(record.udid, "PCI_VEN_1E61&DEV_0480&REV_C1");
  record.busNumber = 3;
  record.deviceNumber = 4;
  record.functionNumber = 5;
  record.vendorId = 7777;
  SetText(record.adapterName, "Adapter name text");
  SetText(record.displayName, "\\\\.\\DISPLAY1");
  record.present = 1;
  record.exist = -1;
  SetText(record.driverPath, "\\Registry\\Machine\\Class\\0000");
  SetText(record.driverPathExt, "ext");
  SetText(record.pnpString, "PCI\\VEN_1E61&DEV_0480");
  record.osDisplayIndex = -2147483647 - 1;
  return record;
}

constexpr char kFullRecordLines[] =
    "Adapter index          7\n"
    "Bus number             3\n"
    "Device number          4\n"
    "Adapter exist          -1\n"
    "Function number        5\n"
    "OS display index       -2147483648\n"
    "Adapter present        1\n"
    "Adapter size           1572\n"
    "Vendor ID              7777\n"
    "Adapter name           Adapter name text\n"
    "Display name           \\\\.\\DISPLAY1\n"
    "Driver path            \\Registry\\Machine\\Class\\0000\n"
    "Driver path ext        ext\n"
    "PNP string             PCI\\VEN_1E61&DEV_0480\n"
    "UD ID                  PCI_VEN_1E61&DEV_0480&REV_C1\n";

constexpr char kZeroRecordLines[] =
    "Adapter index          0\n"
    "Bus number             0\n"
    "Device number          0\n"
    "Adapter exist          0\n"
    "Function number        0\n"
    "OS display index       0\n"
    "Adapter present        0\n"
    "Adapter size           0\n"
    "Vendor ID              0\n"
    "Adapter name           \n"
    "Display name           \n"
    "Driver path            \n"
    "Driver path ext        \n"
    "PNP string             \n"
    "UD ID                  \n";

// Every text area filled to its last byte, no NUL anywhere: each line must
// stop at its own area and not run on into the next field.
AdapterInfoRecord UnterminatedTexts() {
  AdapterInfoRecord record{};
  std::memset(record.udid, 'U', sizeof record.udid);
  std::memset(record.adapterName, 'N', sizeof record.adapterName);
  std::memset(record.displayName, 'D', sizeof record.displayName);
  std::memset(record.driverPath, 'P', sizeof record.driverPath);
  std::memset(record.driverPathExt, 'E', sizeof record.driverPathExt);
  std::memset(record.pnpString, 'S', sizeof record.pnpString);
  record.osDisplayIndex = 0x41414141;
  return record;
}

std::string UnterminatedTextLines() {
  auto line = [](const char* label, char fill) { return label + std::string(256, fill) + "\n"; };
  return std::string(
             "Adapter index          0\n"
             "Bus number             0\n"
             "Device number          0\n"
             "Adapter exist          0\n"
             "Function number        0\n"
             "OS display index       1094795585\n"
             "Adapter present        0\n"
             "Adapter size           0\n"
             "Vendor ID              0\n") +
         line("Adapter name           ", 'N') + line("Display name           ", 'D') +
         line("Driver path            ", 'P') + line("Driver path ext        ", 'E') +
         line("PNP string             ", 'S') + line("UD ID                  ", 'U');
}

// Texts holding every control byte, terminal escape sequences and a forged
// log line: each control byte shows as "?", so no library text moves a
// terminal or starts a line of its own; bytes from 0x80 up (ANSI names, the
// degree sign) stay as they are.
AdapterInfoRecord ControlBytesInTexts() {
  AdapterInfoRecord record{};
  for (int byte = 1; byte < 0x20; ++byte) {
    record.udid[byte - 1] = static_cast<char>(byte);
  }
  record.udid[0x1F] = '\x7F';
  SetText(record.adapterName, "Example GPU\x1b]0;title\x07\x1b[2J\x1b[Hcleared");
  SetText(record.displayName, "\\\\.\\DISPLAY1\r\nAdapter status         ACTIVE");
  SetText(record.driverPath, "tab\there\bback\x7F");
  SetText(record.driverPathExt, "\x80\xA0\xB0\xE9\xFF");
  SetText(record.pnpString,
          "\x9b"
          "2J");
  return record;
}

std::string ControlBytesInTextsLines() {
  const char* const textLines = std::strstr(kZeroRecordLines, "Adapter name");
  const std::string zeroNumbers(kZeroRecordLines, textLines);
  return zeroNumbers +
         "Adapter name           Example GPU?]0;title??[2J?[Hcleared\n"
         "Display name           \\\\.\\DISPLAY1??Adapter status         ACTIVE\n"
         "Driver path            tab?here?back?\n"
         "Driver path ext        \x80\xA0\xB0\xE9\xFF\n"
         "PNP string             \x9b"
         "2J\n"
         "UD ID                  " +
         std::string(32, '?') + "\n";
}

struct AdapterCase {
  const char* name;
  AdapterInfoRecord record;
  FakeDisplayLibrary::Answer id;
  FakeDisplayLibrary::Answer active;
  std::string expected;
};

// Test names and failure messages show the case by its name.
void PrintTo(const AdapterCase& testCase, std::ostream* out) { *out << testCase.name; }

class ReportAdapterTest : public ::testing::TestWithParam<AdapterCase> {};

TEST_P(ReportAdapterTest, WritesTheSameEighteenLinesToConsoleAndLog) {
  const AdapterCase& adapter = GetParam();
  FakeDisplayLibrary library;
  library.adapterIds[2] = adapter.id;
  library.activeFlags[2] = adapter.active;
  StringSink console;
  StringSink log;
  TraceOutput output(console, log);

  ReportAdapter(FakeDisplayLibrary::EntryPoints(), 2, adapter.record, output);

  EXPECT_EQ(console.Text(), adapter.expected);
  EXPECT_EQ(log.Text(), adapter.expected);
  EXPECT_EQ(library.calls, (std::vector<std::string>{"AdapterId(2)", "AdapterActive(2)"}));
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, ReportAdapterTest,
    ::testing::Values(
        AdapterCase{"ZeroRecord",
                    AdapterInfoRecord{},
                    {0, 0},
                    {0, 0},
                    std::string(" >> Adapter 2\nAdapter ID             0\n"
                                "Adapter status         NOT ACTIVE\n") +
                        kZeroRecordLines},
        AdapterCase{"FullRecordActive",
                    FullRecord(),
                    {0, -12345},
                    {0, 1},
                    std::string(" >> Adapter 2\nAdapter ID             -12345\n"
                                "Adapter status         ACTIVE\n") +
                        kFullRecordLines},
        AdapterCase{"ActivationTwoIsNotActive",
                    FullRecord(),
                    {0, 1},
                    {0, 2},
                    std::string(" >> Adapter 2\nAdapter ID             1\n"
                                "Adapter status         NOT ACTIVE\n") +
                        kFullRecordLines},
        AdapterCase{"FailingQueries",
                    FullRecord(),
                    {-1, 99},
                    {-3, 1},
                    std::string(" >> Adapter 2\n"
                                "Warning : Failed to get ID of adapter 2 !!\n"
                                "Warning : Failed to get activation status of adapter 2 !!\n") +
                        kFullRecordLines},
        AdapterCase{"TextsWithoutNul",
                    UnterminatedTexts(),
                    {0, 0},
                    {0, 0},
                    " >> Adapter 2\nAdapter ID             0\n"
                    "Adapter status         NOT ACTIVE\n" +
                        UnterminatedTextLines()},
        AdapterCase{"ControlBytesInTexts",
                    ControlBytesInTexts(),
                    {0, 0},
                    {0, 0},
                    " >> Adapter 2\nAdapter ID             0\n"
                    "Adapter status         NOT ACTIVE\n" +
                        ControlBytesInTextsLines()}),
    [](const ::testing::TestParamInfo<AdapterCase>& info) { return info.param.name; });

struct Inventory {
  FakeDisplayLibrary library;
  StringSink console;
  StringSink log;
  TraceOutput output{console, log};

  std::optional<std::int32_t> Run() {
    return ReportInventory(FakeDisplayLibrary::EntryPoints(), LibraryModule{}, output);
  }
};

TEST(ReportInventory, ReportsEveryAdapterByPositionInOrder) {
  Inventory inventory;
  inventory.library.adapterCount = {0, 2};
  AdapterInfoRecord first = FullRecord();
  first.adapterIndex = 9;               // the calls take the position, not this field
  inventory.library.records = {first};  // the second record stays zero-filled
  inventory.library.adapterIds = {{0, {0, 100}}, {1, {0, 101}}};
  inventory.library.activeFlags = {{0, {0, 1}}, {1, {-1, 0}}};

  EXPECT_EQ(inventory.Run(), 2);

  const std::string blocks =
      " >> Adapter 0\nAdapter ID             100\nAdapter status         ACTIVE\n" +
      std::string(kFullRecordLines).replace(23, 1, "9") +
      " >> Adapter 1\nAdapter ID             101\n"
      "Warning : Failed to get activation status of adapter 1 !!\n" +
      kZeroRecordLines;
  EXPECT_EQ(inventory.console.Text(), "Found 2 adapters, retrieve infos.\n\n" + blocks);
  EXPECT_EQ(inventory.log.Text(), "\nFound 2 adapters\n" + blocks);
  EXPECT_EQ(inventory.library.calls,
            (std::vector<std::string>{"NumberOfAdapters()", "AdapterInfo(3144)", "AdapterId(0)",
                                      "AdapterActive(0)", "AdapterId(1)", "AdapterActive(1)"}));
}

struct CountCase {
  const char* name;
  FakeDisplayLibrary::Answer count;
  std::optional<std::int32_t> adapterCount;
  std::string console;
  std::string log;
  std::vector<std::string> calls;
};

void PrintTo(const CountCase& testCase, std::ostream* out) { *out << testCase.name; }

class CountTest : public ::testing::TestWithParam<CountCase> {};

TEST_P(CountTest, ReportsTheCountAndFetchesNoTable) {
  const CountCase& count = GetParam();
  Inventory inventory;
  inventory.library.adapterCount = count.count;

  EXPECT_EQ(inventory.Run(), count.adapterCount);

  EXPECT_EQ(inventory.console.Text(), count.console);
  EXPECT_EQ(inventory.log.Text(), count.log);
  EXPECT_EQ(inventory.library.calls, count.calls);
}

const std::vector<std::string> kCountOnly{"NumberOfAdapters()"};

// 1366084 adapters need 2147484048 bytes: one record more than a signed
// 32-bit size can describe.
INSTANTIATE_TEST_SUITE_P(
    Counts, CountTest,
    ::testing::Values(
        CountCase{"Zero",
                  {0, 0},
                  0,
                  "Found 0 adapters, retrieve infos.\n\n",
                  "\nFound 0 adapters\n",
                  kCountOnly},
        CountCase{"NegativeMeansNone",
                  {0, -3},
                  0,
                  "Found -3 adapters, retrieve infos.\n\n",
                  "\nFound -3 adapters\n",
                  kCountOnly},
        CountCase{"Failed",
                  {-8, 2},
                  std::nullopt,
                  "Cannot get the number of adapters!\n",
                  "Could not get the number of adapters!\n",
                  kCountOnly},
        CountCase{"TableTooLargeToDescribe",
                  {0, 1366084},
                  std::nullopt,
                  "Found 1366084 adapters, retrieve infos.\n\n"
                  "Cannot allocate the adapter information table for 1366084 adapters!\n",
                  "\nFound 1366084 adapters\n"
                  "Cannot allocate the adapter information table for 1366084 adapters!\n",
                  kCountOnly},
        CountCase{"LargestCount",
                  {0, 2147483647},
                  std::nullopt,
                  "Found 2147483647 adapters, retrieve infos.\n\n"
                  "Cannot allocate the adapter information table for 2147483647 adapters!\n",
                  "\nFound 2147483647 adapters\n"
                  "Cannot allocate the adapter information table for 2147483647 adapters!\n",
                  kCountOnly}),
    [](const ::testing::TestParamInfo<CountCase>& info) { return info.param.name; });

}  // namespace
