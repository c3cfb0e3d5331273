#include "common/enum_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace tervik {
namespace {

enum class Sample : std::uint8_t { Off = 3, HotStandbyZeroRtt = 1, WiFi = 7, Cellular5G = 0, quic_datagram_v2 = 9 };
BOOST_DESCRIBE_ENUM(Sample, Off, HotStandbyZeroRtt, WiFi, Cellular5G, quic_datagram_v2)

TEST(EnumText, NamesFromTheOneListing) {
  struct Case {
    Sample value;
    std::string_view identifier;
    std::string_view text;
  };
  const Case cases[] = {{Sample::Off, "Off", "off"},
                        {Sample::HotStandbyZeroRtt, "HotStandbyZeroRtt", "hot_standby_zero_rtt"},
                        {Sample::WiFi, "WiFi", "wi_fi"},
                        {Sample::Cellular5G, "Cellular5G", "cellular_5g"},
                        {Sample::quic_datagram_v2, "quic_datagram_v2", "quic_datagram_v2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    EXPECT_EQ(enum_identifier(c.value), c.identifier);
    EXPECT_EQ(enum_text(c.value), c.text);
  }
  static_assert(enum_text(Sample::HotStandbyZeroRtt) == "hot_standby_zero_rtt");
}

TEST(EnumText, DeclarationOrderAndValuesOutsideTheEnumeration) {
  ASSERT_EQ(enum_values<Sample>().size(), 5u);
  EXPECT_EQ(enum_values<Sample>()[1], Sample::HotStandbyZeroRtt) << "declaration order, not value order";
  EXPECT_EQ(enum_texts<Sample>()[4], "quic_datagram_v2");
  EXPECT_EQ(enum_text(static_cast<Sample>(2)), "");
  EXPECT_EQ(enum_identifier(static_cast<Sample>(200)), "");
}

}  // namespace
}  // namespace tervik
