#pragma once
// The CONNECT-UDP request (HTTP/1.1 upgrade form) written once at the start of a MASQUE stream, and the
// text forms of the endpoints it names. No response is read: the relay starts sending capsules.
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace tervik::tunnel {

inline constexpr std::string_view kWebSocketPath = "/v1/tunnel/ws";
inline constexpr std::string_view kWebSocketLabel = "websocket_tls";
inline constexpr std::string_view kMasqueLabel = "masque_h3";
inline constexpr std::uint16_t kFallbackPort = 443;

/// "a.b.c.d:port" or "[v6]:port".
[[nodiscard]] std::string endpoint_text(const boost::asio::ip::address& address, std::uint16_t port);

/// "ws://{fallback}/v1/tunnel/ws".
[[nodiscard]] std::string websocket_url(const boost::asio::ip::tcp::endpoint& fallback);

/// The six request lines, each ended by CR LF; the last is empty.
[[nodiscard]] std::string masque_request(const boost::asio::ip::udp::endpoint& relay,
                                         const boost::asio::ip::tcp::endpoint& fallback);

/// The fallback endpoint when none is configured: the relay's address with port 443.
[[nodiscard]] boost::asio::ip::tcp::endpoint default_fallback_endpoint(const boost::asio::ip::udp::endpoint& relay);

}  // namespace tervik::tunnel
