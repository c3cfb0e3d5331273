#include "tunnel/masque_request.hpp"

#include <fmt/format.h>

namespace tervik::tunnel {

std::string endpoint_text(const boost::asio::ip::address& address, std::uint16_t port) {
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

std::string websocket_url(const boost::asio::ip::tcp::endpoint& fallback) {
  return fmt::format("ws://{}{}", endpoint_text(fallback.address(), fallback.port()), kWebSocketPath);
}

std::string masque_request(const boost::asio::ip::udp::endpoint& relay,
                           const boost::asio::ip::tcp::endpoint& fallback) {
  // IPv6 text here is the plain address: no brackets and no zone.
  std::string target = relay.address().is_v6() ? relay.address().to_v6().to_string() : relay.address().to_string();
  if (const auto pct = target.find('%'); pct != std::string::npos) target.resize(pct);
  return fmt::format(
      "CONNECT /v1/masque/udp/{}/{} HTTP/1.1\r\n"
      "Host: {}\r\n"
      "Capsule-Protocol: ?1\r\n"
      "Upgrade: connect-udp\r\n"
      "Connection: Upgrade\r\n"
      "\r\n",
      target, relay.port(), endpoint_text(fallback.address(), fallback.port()));
}

boost::asio::ip::tcp::endpoint default_fallback_endpoint(const boost::asio::ip::udp::endpoint& relay) {
  auto address = relay.address();
  if (address.is_v6()) {
    auto v6 = address.to_v6();
    v6.scope_id(0);
    address = v6;
  }
  return {address, kFallbackPort};
}

}  // namespace tervik::tunnel
