#include "tunnel/masque_request.hpp"

#include <gtest/gtest.h>

namespace tervik::tunnel {
namespace {

namespace ip = boost::asio::ip;

TEST(MasqueRequest, ExactLines) {
  const ip::udp::endpoint relay(ip::make_address("203.0.113.7"), 41100);
  const ip::tcp::endpoint fallback = default_fallback_endpoint(relay);
  EXPECT_EQ(fallback, ip::tcp::endpoint(ip::make_address("203.0.113.7"), 443));
  EXPECT_EQ(masque_request(relay, fallback),
            "CONNECT /v1/masque/udp/203.0.113.7/41100 HTTP/1.1\r\n"
            "Host: 203.0.113.7:443\r\n"
            "Capsule-Protocol: ?1\r\n"
            "Upgrade: connect-udp\r\n"
            "Connection: Upgrade\r\n"
            "\r\n");
  EXPECT_EQ(websocket_url(fallback), "ws://203.0.113.7:443/v1/tunnel/ws");
}

TEST(MasqueRequest, Ipv6TargetWithoutBracketsHostWithThem) {
  const ip::udp::endpoint relay(ip::make_address("2001:db8::7"), 41100);
  const ip::tcp::endpoint fallback(ip::make_address("2001:db8::8"), 8443);
  const std::string req = masque_request(relay, fallback);
  EXPECT_TRUE(req.starts_with("CONNECT /v1/masque/udp/2001:db8::7/41100 HTTP/1.1\r\nHost: [2001:db8::8]:8443\r\n"))
      << req;
  EXPECT_EQ(websocket_url(fallback), "ws://[2001:db8::8]:8443/v1/tunnel/ws");
}

}  // namespace
}  // namespace tervik::tunnel
