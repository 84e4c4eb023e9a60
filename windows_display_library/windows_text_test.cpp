#include "windows_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace windows {
namespace {

TEST(WindowsText, FirstStringStopsAtTheTerminatorOrTheBufferEnd) {
  const wchar_t list[] = L"PCI\\VEN_10DE&DEV_2684\0PCI\\VEN_10DE\0";
  // The size passed is in bytes and covers both entries and both terminators, yet only the text
  // before the first NUL comes back.
  EXPECT_EQ(FirstString(list, sizeof list), L"PCI\\VEN_10DE&DEV_2684");
  const wchar_t unterminated[4] = {L'a', L'b', L'c', L'd'};
  // With no terminator inside the given size, the whole buffer is the string.
  EXPECT_EQ(FirstString(unterminated, sizeof unterminated), L"abcd");
  // The byte count is divided by the two-byte wchar_t, so 5 bytes allow two whole characters.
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
  // Each UTF-8 cut keeps only whole characters. With 4 bytes, the second é would need bytes 5 and
  // 6 and is dropped. The emoji needs four bytes, so it fits after neither "a" nor "ab". In code
  // page 932 each of the two characters takes two bytes, so a 3-byte limit holds only the first.
  const Case cases[] = {
      {L"Wine Adapter", 1252, 255, "Wine Adapter"},
      {L"Grafikkarte f\u00fcr Tests", 1252, 255, "Grafikkarte f\xfcr Tests"},
      {L"\u00e9t\u00e9", 65001, 255, "\xc3\xa9t\xc3\xa9"},
      // Cut before a character that does not fit whole.
      {L"\u00e9t\u00e9", 65001, 4, "\xc3\xa9t"},
      {L"a\U0001F600", 65001, 4, "a"},
      {L"ab\U0001F600", 65001, 3, "ab"},
      {L"\U0001F600", 65001, 1, ""},
      {L"\u65e5\u672c", 932, 3, "\x93\xfa"},
      {std::wstring(300, L'x'), 1252, 255, std::string(255, 'x')},
      {L"", 1252, 255, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NarrowText(c.text, c.codePage, c.maxBytes), c.expected)
        << "code page " << c.codePage << ", " << c.maxBytes << " bytes";
  }
}

// What NarrowText asked of the conversion: how often, and the longest text.
struct Conversions {
  int calls = 0;
  // The largest character count passed in one call, which shows whether the text was cut before
  // conversion.
  int longest = 0;
};
Conversions conversions;

// Matches WideCharToMultiByte's signature so NarrowText can take it in place of the real call. It
// forwards every argument unchanged after recording the call.
int WINAPI CountedConversion(UINT codePage, DWORD flags, LPCWCH text, int length, LPSTR out,
                             int outSize, LPCCH defaultChar, LPBOOL usedDefault) {
  ++conversions.calls;
  conversions.longest = std::max(conversions.longest, length);
  return WideCharToMultiByte(codePage, flags, text, length, out, outSize, defaultChar, usedDefault);
}

TEST(WindowsText, ALongTextIsCutToWhatCanFitBeforeItIsConverted) {
  struct Case {
    wchar_t character;
    UINT codePage;
    std::string expected;
  };
  // 64 KiB, as large as a property the library takes.
  const Case cases[] = {
      {L'x', 1252, std::string(255, 'x')},
      {L'\u00e9', 65001,
       [] {
         std::string twoBytes;
         for (int i = 0; i < 127; ++i) {
           twoBytes += "\xc3\xa9";
         }
         return twoBytes;
       }()},
  };
  for (const Case& c : cases) {
    conversions = Conversions();
    // 32 * 1024 two-byte characters make the 64 KiB input.
    EXPECT_EQ(NarrowText(std::wstring(32 * 1024, c.character), c.codePage, 255, CountedConversion),
              c.expected);
    EXPECT_LE(conversions.longest, 255) << "code page " << c.codePage;
    // One size asked per character dropped from what could fit, and the
    // conversion itself.
    EXPECT_LE(conversions.calls, 255 + 2) << "code page " << c.codePage;
  }
}

TEST(WindowsText, HardwareIdParts) {
  // Each backslash becomes an underscore and everything else stays as it is.
  EXPECT_EQ(UdidOf(L"PCI\\VEN_10DE&DEV_2684&SUBSYS_16F110DE&REV_A1\\4&2A9F1C3&0&0008"),
            L"PCI_VEN_10DE&DEV_2684&SUBSYS_16F110DE&REV_A1_4&2A9F1C3&0&0008");
  struct Case {
    std::wstring hardwareId;
    std::wstring pnp;
    std::optional<std::uint32_t> vendor;
  };
  // PnpStringOf keeps the ID up to the end of its REV_ field and drops anything after it; without
  // a complete REV_ field the ID is returned whole. An ACPI vendor packs its four ASCII characters
  // with the first in the lowest byte: Q=0x51, C=0x43, O=0x4F, M=0x4D gives 0x4D4F4351.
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
      // PCI's vendor is four hex digits, and VEN_ a field of its own.
      {L"PCI\\VEN_10D&DEV_1111", L"PCI\\VEN_10D&DEV_1111", std::nullopt},
      {L"PCI\\VEN_10DG&DEV_1111", L"PCI\\VEN_10DG&DEV_1111", std::nullopt},
      {L"PCI\\DEV_1111&SUBVEN_10DE", L"PCI\\DEV_1111&SUBVEN_10DE", std::nullopt},
      {L"PCI\\SUBSYS_1111&REV_A1", L"PCI\\SUBSYS_1111&REV_A1", std::nullopt},
      // ACPI: four letters or digits, their bytes from the first up; the
      // revision's four digits stay whole.
      {L"ACPI\\VEN_QCOM&DEV_0C36&SUBSYS_CRD08380&REV_0087",
       L"ACPI\\VEN_QCOM&DEV_0C36&SUBSYS_CRD08380&REV_0087", 0x4D4F4351},
      {L"acpi\\VEN_QCOM&DEV_0C36", L"acpi\\VEN_QCOM&DEV_0C36", 0x4D4F4351},
      {L"ACPI\\VEN_1234&DEV_0001&REV_0002&X", L"ACPI\\VEN_1234&DEV_0001&REV_0002", 0x34333231},
      {L"ACPI\\VEN_QC-M&DEV_0C36", L"ACPI\\VEN_QC-M&DEV_0C36", std::nullopt},
      {L"ACPI\\VEN_QCOMM&DEV_0C36", L"ACPI\\VEN_QCOMM&DEV_0C36", std::nullopt},
      {L"ACPI\\QCOM0C36", L"ACPI\\QCOM0C36", std::nullopt},
      // USB: the four hex digits after VID_.
      {L"USB\\VID_17E9&PID_4301&REV_3101&MI_00", L"USB\\VID_17E9&PID_4301&REV_3101", 0x17E9},
      {L"USB\\VEN_17E9&PID_4301", L"USB\\VEN_17E9&PID_4301", std::nullopt},
      // Any other bus has no vendor ID of this form.
      {L"VMBUS\\{DA0A7802-E377-4AAC-8E77-0558EB1073F8}",
       L"VMBUS\\{DA0A7802-E377-4AAC-8E77-0558EB1073F8}", std::nullopt},
      {L"HDAUDIO\\VEN_10DE&DEV_0001&REV_1001", L"HDAUDIO\\VEN_10DE&DEV_0001&REV_1001",
       std::nullopt},
      {L"RdpIdd_IndirectDisplay", L"RdpIdd_IndirectDisplay", std::nullopt},
      {L"ROOT\\BasicRender", L"ROOT\\BasicRender", std::nullopt},
      {L"", L"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PnpStringOf(c.hardwareId), c.pnp);
    EXPECT_EQ(VendorIdOf(c.hardwareId), c.vendor)
        << std::string(c.hardwareId.begin(), c.hardwareId.end());
  }
  // The enumerator is the text before the first backslash, or the whole ID when there is none. A
  // leading backslash gives an empty string.
  const std::pair<std::wstring, std::wstring> enumerators[] = {
      {L"PCI\\VEN_10DE&DEV_2684\\4&2A9F1C3&0&0008", L"PCI"},
      {L"SWD\\REMOTEDISPLAYENUM\\RDPIDD_INDIRECTDISPLAY&SESSIONID_0002", L"SWD"},
      {L"RdpIdd_IndirectDisplay", L"RdpIdd_IndirectDisplay"},
      {L"\\x", L""},
      {L"", L""},
  };
  for (const auto& [id, enumerator] : enumerators) {
    EXPECT_EQ(EnumeratorOf(id), enumerator);
  }
}

TEST(WindowsText, DisplayIndexOfADisplayDeviceName) {
  // The number after the DISPLAY prefix is one-based and comes back zero-based. -1 is returned for
  // zero, a missing number, trailing text, a missing prefix, or a value above the int32 maximum.
  // 2147483647 is accepted and becomes 2147483646.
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
  // é and É differ only outside ASCII, so they are not folded.
  EXPECT_FALSE(SameIgnoringCase(L"\u00e9", L"\u00c9"));
  EXPECT_TRUE(StartsIgnoringCase(L"pci\\VEN", L"PCI\\"));
  // A text shorter than the prefix cannot start with it.
  EXPECT_FALSE(StartsIgnoringCase(L"PC", L"PCI\\"));
  EXPECT_FALSE(StartsIgnoringCase(L"ROOT\\DISPLAY", L"PCI\\"));
}

}  // namespace
}  // namespace windows
