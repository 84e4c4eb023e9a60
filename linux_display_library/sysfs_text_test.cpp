#include "sysfs_text.h"

#include <gtest/gtest.h>

#include <climits>

namespace kernel {
namespace {

TEST(SysfsText, DecimalNumbersAreWholeAndInRange) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> value;
  };
  const Case cases[] = {{"0", 0},
                        {"45000\n", 45000},
                        {"-1", -1},
                        {"2147483647", INT_MAX},
                        {"-2147483648", INT_MIN},
                        {"", std::nullopt},
                        {"\n", std::nullopt},
                        {"-", std::nullopt},
                        {"+1", std::nullopt},
                        {" 1", std::nullopt},
                        {"1 ", std::nullopt},
                        {"1\n\n", std::nullopt},
                        {"0x10", std::nullopt},
                        {"2147483648", std::nullopt},
                        {"-2147483649", std::nullopt},
                        {"123456789012345678901234567890123", std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDecimalInt32(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST(SysfsText, HexNumbersAreWholeAndAtMostTheirMaximum) {
  struct Case {
    const char* text;
    std::uint32_t maximum;
    std::optional<std::uint32_t> value;
  };
  const Case cases[] = {{"0x1e61\n", 0xFFFF, 0x1e61},
                        {"1E61", 0xFFFF, 0x1e61},
                        {"0xc1\n", 0xFF, 0xc1},
                        {"0x100", 0xFF, std::nullopt},
                        {"0x", 0xFFFF, std::nullopt},
                        {"", 0xFFFF, std::nullopt},
                        {"0x1g", 0xFFFF, std::nullopt},
                        {"-1", 0xFFFF, std::nullopt},
                        {" 0x1", 0xFFFF, std::nullopt},
                        {"0xFFFFFFFF", 0xFFFFFFFF, 0xFFFFFFFF},
                        {"0x100000000", 0xFFFFFFFF, std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(ParseHex(c.text, c.maximum), c.value) << '"' << c.text << '"';
  }
}

TEST(SysfsText, PciAddressesHaveTheKernelsShape) {
  struct Case {
    const char* text;
    bool valid;
    PciAddress address;
  };
  const Case cases[] = {
      {"0000:03:00.0", true, {0, 3, 0, 0}},
      {"0001:0a:1f.7", true, {1, 0x0a, 0x1f, 7}},
      {"10000:e1:00.0", true, {0x10000, 0xe1, 0, 0}},
      {"0000:03:20.0", false, {}},
      {"0000:03:00.8", false, {}},
      {"0000:3:00.0", false, {}},
      {"000:03:00.0", false, {}},
      {"0000:03:00", false, {}},
      {"0000:03:00.0.1", false, {}},
      {"platform", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<PciAddress> address = ParsePciAddress(c.text);
    ASSERT_EQ(address.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(address->domain, c.address.domain);
      EXPECT_EQ(address->bus, c.address.bus);
      EXPECT_EQ(address->device, c.address.device);
      EXPECT_EQ(address->function, c.address.function);
    }
  }
}

TEST(SysfsText, CardNamesAreThePrefixAndDigitsOnly) {
  EXPECT_EQ(NumberAfterPrefix("card0", "card"), 0);
  EXPECT_EQ(NumberAfterPrefix("card12", "card"), 12);
  EXPECT_EQ(NumberAfterPrefix("card0-DP-1", "card"), std::nullopt);
  EXPECT_EQ(NumberAfterPrefix("renderD128", "card"), std::nullopt);
  EXPECT_EQ(NumberAfterPrefix("card", "card"), std::nullopt);
  EXPECT_EQ(NumberAfterPrefix("card-1", "card"), std::nullopt);
  EXPECT_EQ(NumberAfterPrefix("card99999999999", "card"), std::nullopt);
  EXPECT_EQ(NumberAfterPrefix("hwmon3", "hwmon"), 3);
}

TEST(SysfsText, TemperatureInputsAreNumberedByTheirDigits) {
  struct Case {
    const char* name;
    std::optional<std::int32_t> number;
  };
  const Case cases[] = {{"temp1_input", 1},
                        {"temp2_input", 2},
                        {"temp10_input", 10},
                        {"temp17_input", 17},
                        {"temp1_label", std::nullopt},
                        {"temp1_crit", std::nullopt},
                        {"temp_input", std::nullopt},
                        {"tempX_input", std::nullopt},
                        {"temp1_input~", std::nullopt},
                        {"temp-1_input", std::nullopt},
                        {"in0_input", std::nullopt},
                        {"_input", std::nullopt},
                        {"temp99999999999_input", std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(TemperatureInputNumber(c.name), c.number) << c.name;
  }
}

TEST(SysfsText, LinksResolveByTheirTextAlone) {
  struct Case {
    const char* folder;
    const char* target;
    const char* path;
  };
  const Case cases[] = {
      {"/sys/class/drm", "../../devices/pci0000:00/0000:00:03.1/0000:03:00.0/drm/card0",
       "/sys/devices/pci0000:00/0000:00:03.1/0000:03:00.0/drm/card0"},
      {"/sys/devices/pci0000:00/0000:00:03.1/0000:03:00.0/drm/card0", "../../../0000:03:00.0",
       "/sys/devices/pci0000:00/0000:00:03.1/0000:03:00.0"},
      {"/sys/class/drm", "/sys/devices/./platform//card0", "/sys/devices/platform/card0"},
      {"/sys", "../../../..", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveLinkText(c.folder, c.target), c.path) << c.target;
  }
  EXPECT_EQ(LastPathPart("../../bus/pci/drivers/i915"), "i915");
  EXPECT_EQ(LastPathPart("i915"), "i915");
}

TEST(SysfsText, AUnitAddressIsTheHexadecimalNameBeforeTheFirstDotInItsLow32Bits) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> address;
  };
  const Case cases[] = {{"fb000000.gpu", 0xfb000000},
                        {"3d00000.gpu", 0x3d00000},
                        {"1002000000.v3d", 0x02000000},
                        {"ffffffffffffffffff.gpu", 0xffffffff},
                        {"ff9a0000.gpu.0", 0xff9a0000},
                        {"display-subsystem", std::nullopt},
                        {"axi:gpu", std::nullopt},
                        {".gpu", std::nullopt},
                        {"fb00000g.gpu", std::nullopt},
                        {"0x10.gpu", std::nullopt},
                        {"", std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(UnitAddressLow32(c.name), c.address) << '"' << c.name << '"';
  }
}

}  // namespace
}  // namespace kernel
