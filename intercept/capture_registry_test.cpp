#include "intercept/capture_registry.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>

#include "common/hex.hpp"

namespace tervik::intercept {
namespace {

TEST(CaptureRegistry, DefaultConfigAndEmptyRegistry) {
  const CaptureConfig c;
  EXPECT_EQ(c.excluded_ports, (std::vector<std::uint16_t>{53, 80, 443, 853}));
  EXPECT_EQ(c.windivert_option, 0);
  EXPECT_EQ(c.callout_option, 0);

  boost::asio::io_context io;
  CaptureRegistry a(io.get_executor(), nullptr, c);
  CaptureRegistry b(io.get_executor(), nullptr, c);
  EXPECT_NE(a.id_keys(), b.id_keys());  // drawn per registry
  auto lock = a.lock();
  EXPECT_TRUE(a.state_locked().games.empty());
  a.state_locked().games["cs2"].spec.profile_id = "cs2";
  EXPECT_EQ(a.state_locked().games.at("cs2").multi_internet.mode, MultiInternet::Mode::Off);
}

TEST(CaptureRegistry, ProcessSessionIdHashesFieldsLittleEndian) {
  // SipHash-1-3 with key 00..0f over 20 bytes; the reference value is the hash of the same bytes laid out
  // by hand, so a change of field order or endianness shows.
  SipKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  const Bytes by_hand = *from_hex("78563412" "0807060504030201" "07000000" "0200000a");
  const std::string id = process_session_id(key, 0x12345678, 0x0102030405060708, 7, 0x0a000002);
  EXPECT_EQ(id, fmt::format("{:016x}", siphash13(key, by_hand)));
  EXPECT_EQ(id.size(), 16u);
  EXPECT_TRUE(is_lower_hex(id));
  EXPECT_NE(id, process_session_id(key, 0x12345678, 0x0102030405060708, 8, 0x0a000002));
}

}  // namespace
}  // namespace tervik::intercept
