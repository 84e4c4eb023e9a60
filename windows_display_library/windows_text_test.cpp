#include "windows_text.h"

#include <gtest/gtest.h>

#include <string>

namespace windows {
namespace {

TEST(WindowsText, FirstStringStopsAtTheTerminatorOrTheBufferEnd) {
  const wchar_t list[] = L"PCI\\VEN_10DE&DEV_2684\0PCI\\VEN_10DE\0";
  EXPECT_EQ(FirstString(list, sizeof list), L"PCI\\VEN_10DE&DEV_2684");
  const wchar_t unterminated[4] = {L'a', L'b', L'c', L'd'};
  EXPECT_EQ(FirstString(unterminated, sizeof unterminated), L"abcd");
  EXPECT_EQ(FirstString(unterminated, 5), L"ab");  // an odd byte is not half a character
  EXPECT_EQ(FirstString(unterminated, 0), L"");
}

TEST(WindowsText, NarrowTextConvertsToTheCodePageAndCutsWholeCharacters) {
  struct Case {
    std::wstring text;
    UINT codePage;
    std::size_t maxBytes;
    std::string expected;
  };
  const Case cases[] = {
      {L"Wine Adapter", 1252, 255, "Wine Adapter"},
      {L"Grafikkarte f\u00fcr Tests", 1252, 255, "Grafikkarte f\xfcr Tests"},
      {L"\u00e9t\u00e9", 65001, 255, "\xc3\xa9t\xc3\xa9"},
      // Cut before a character that does not fit whole.
      {L"\u00e9t\u00e9", 65001, 4, "\xc3\xa9t"},
      {L"a\U0001F600", 65001, 4, "a"},
      {L"\u65e5\u672c", 932, 3, "\x93\xfa"},
      {std::wstring(300, L'x'), 1252, 255, std::string(255, 'x')},
      {L"", 1252, 255, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NarrowText(c.text, c.codePage, c.maxBytes), c.expected)
        << "code page " << c.codePage << ", " << c.maxBytes << " bytes";
  }
}

TEST(WindowsText, HardwareIdParts) {
  EXPECT_EQ(UdidOf(L"PCI\\VEN_10DE&DEV_2684&SUBSYS_16F110DE&REV_A1\\4&2A9F1C3&0&0008"),
            L"PCI_VEN_10DE&DEV_2684&SUBSYS_16F110DE&REV_A1_4&2A9F1C3&0&0008");
  struct Case {
    std::wstring hardwareId;
    std::wstring pnp;
    std::optional<std::uint32_t> vendor;
  };
  const Case cases[] = {
      {L"PCI\\VEN_10DE&DEV_2684&SUBSYS_16F110DE&REV_A1",
       L"PCI\\VEN_10DE&DEV_2684&SUBSYS_16F110DE&REV_A1", 0x10DE},
      {L"PCI\\VEN_1002&DEV_73BF&SUBSYS_0E3A1002&REV_C1&EXTRA",
       L"PCI\\VEN_1002&DEV_73BF&SUBSYS_0E3A1002&REV_C1", 0x1002},
      {L"pci\\ven_8086&dev_56a0&rev_08", L"pci\\ven_8086&dev_56a0&rev_08", 0x8086},
      {L"PCI\\VEN_0000&DEV_0000&SUBSYS_00000000&REV_00",
       L"PCI\\VEN_0000&DEV_0000&SUBSYS_00000000&REV_00", 0},
      // No two digits after REV_: the whole ID.
      {L"PCI\\VEN_1234&DEV_1111&REV_", L"PCI\\VEN_1234&DEV_1111&REV_", 0x1234},
      {L"PCI\\VEN_1234&DEV_1111&REV_0", L"PCI\\VEN_1234&DEV_1111&REV_0", 0x1234},
      {L"PCI\\VEN_&DEV_1111", L"PCI\\VEN_&DEV_1111", std::nullopt},
      {L"PCI\\VEN_123456789&DEV_1111", L"PCI\\VEN_123456789&DEV_1111", std::nullopt},
      {L"ROOT\\BasicRender", L"ROOT\\BasicRender", std::nullopt},
      {L"", L"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PnpStringOf(c.hardwareId), c.pnp);
    EXPECT_EQ(VendorIdOf(c.hardwareId), c.vendor);
  }
}

TEST(WindowsText, DisplayIndexOfADisplayDeviceName) {
  const std::pair<std::wstring, std::int32_t> cases[] = {
      {L"\\\\.\\DISPLAY1", 0},
      {L"\\\\.\\DISPLAY12", 11},
      {L"\\\\.\\display3", 2},
      {L"\\\\.\\DISPLAY0", -1},
      {L"\\\\.\\DISPLAY", -1},
      {L"\\\\.\\DISPLAY1x", -1},
      {L"DISPLAY1", -1},
      {L"\\\\.\\DISPLAY2147483648", -1},
      {L"", -1},
      {L"\\\\.\\DISPLAY2147483647", 2147483646},
  };
  for (const auto& [name, index] : cases) {
    EXPECT_EQ(DisplayIndexOf(name), index) << std::string(name.begin(), name.end());
  }
}

TEST(WindowsText, ComparisonsIgnoreTheCaseOfAsciiLettersOnly) {
  EXPECT_TRUE(SameIgnoringCase(L"PCI\\VEN_10DE&DEV_2684", L"pci\\ven_10de&dev_2684"));
  EXPECT_FALSE(SameIgnoringCase(L"PCI\\VEN_10DE", L"PCI\\VEN_10DE&"));
  EXPECT_FALSE(SameIgnoringCase(L"\u00e9", L"\u00c9"));
  EXPECT_TRUE(StartsIgnoringCase(L"pci\\VEN", L"PCI\\"));
  EXPECT_FALSE(StartsIgnoringCase(L"PC", L"PCI\\"));
  EXPECT_FALSE(StartsIgnoringCase(L"ROOT\\DISPLAY", L"PCI\\"));
}

}  // namespace
}  // namespace windows
