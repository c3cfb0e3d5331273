#include "platform/interface_pin.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tervik::platform {
namespace {

namespace net = boost::asio;
using net::ip::udp;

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

/// A UDP socket on 127.0.0.1, port chosen by the system, whose receives give up after a long bound (a
/// safety net against a hang; a passing run never waits for it).
udp::socket loopback_socket(net::io_context& io) {
  udp::socket s(io, udp::endpoint(net::ip::address_v4::loopback(), 0));
  const timeval limit{10, 0};
  EXPECT_EQ(::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  return s;
}

std::optional<std::string> receive(udp::socket& s) {
  std::array<char, 64> buf{};
  const ssize_t n = ::recv(s.native_handle(), buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::optional<std::uint32_t> read_unicast_if(int fd) {
  std::uint32_t v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &v, &len) != 0 || len != sizeof v) return std::nullopt;
  return v;
}

TEST(InterfacePin, PinsSendsToTheIndexInNetworkByteOrderWithoutBindingToTheDevice) {
  const unsigned lo = ::if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  net::io_context io;
  udp::socket receiver = loopback_socket(io);
  udp::socket pinned = loopback_socket(io);
  ASSERT_TRUE(bind_unicast_interface(pinned.native_handle(), lo).has_value());

  // The kernel keeps the index as given, in network byte order, and reads it back the same way.
  EXPECT_EQ(read_unicast_if(pinned.native_handle()), htonl(lo));
  // No device binding: that would filter what the socket receives.
  char device[IF_NAMESIZE] = {};
  socklen_t device_len = sizeof device;
  ASSERT_EQ(::getsockopt(pinned.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, device, &device_len), 0);
  EXPECT_EQ(device_len, 0u);

  // Sends leave through lo and arrive; the pinned socket still receives what is sent to it.
  pinned.send_to(net::buffer("pinned out", 10), receiver.local_endpoint());
  EXPECT_EQ(receive(receiver), "pinned out");
  receiver.send_to(net::buffer("reply", 5), pinned.local_endpoint());
  EXPECT_EQ(receive(pinned), "reply");

  // The option's byte order, checked against the kernel itself: lo's index in host order names an interface
  // that does not exist.
  ASSERT_LT(lo, 256u);  // so that the host-order value, read as network order, is at least 2^24
  const std::uint32_t host_order = lo;
  udp::socket raw = loopback_socket(io);
  const int rc = ::setsockopt(raw.native_handle(), IPPROTO_IP, IP_UNICAST_IF, &host_order, sizeof host_order);
  const int error = errno;
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(error, EADDRNOTAVAIL);
}

TEST(InterfacePin, PinnedSocketStillReceivesFromOtherInterfaces) {
  // Pin to an interface other than lo; nothing is sent through it. The datagram below arrives over lo.
  unsigned other = 0;
  if (struct if_nameindex* names = ::if_nameindex()) {
    for (const struct if_nameindex* n = names; n->if_index != 0; ++n) {
      if (std::string_view(n->if_name) != "lo") {
        other = n->if_index;
        break;
      }
    }
    ::if_freenameindex(names);
  }
  if (other == 0) GTEST_SKIP() << "needs a network interface besides lo (any state) to pin to";

  net::io_context io;
  udp::socket pinned = loopback_socket(io);
  ASSERT_TRUE(bind_unicast_interface(pinned.native_handle(), other).has_value());
  EXPECT_EQ(read_unicast_if(pinned.native_handle()), htonl(other));
  udp::socket sender = loopback_socket(io);
  sender.send_to(net::buffer("over lo", 7), pinned.local_endpoint());
  EXPECT_EQ(receive(pinned), "over lo");
}

}  // namespace
}  // namespace tervik::platform
