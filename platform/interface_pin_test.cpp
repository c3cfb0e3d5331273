#include "platform/interface_pin.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace tervik::platform {
namespace {

TEST(InterfacePin, IndexZeroLeavesTheSocketAlone) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::v4());
  EXPECT_TRUE(bind_unicast_interface(s.native_handle(), 0).has_value());
  char name[32] = {};
  socklen_t len = sizeof name;
  ASSERT_EQ(::getsockopt(s.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
  EXPECT_EQ(len, 0u);
  auto bad = bind_unicast_interface(s.native_handle(), 0x7FFFFFF0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), std::errc::no_such_device_or_address);
}

}  // namespace
}  // namespace tervik::platform
