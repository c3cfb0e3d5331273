#include "common/ipv4_text.hpp"

#include <boost/asio/ip/address_v4.hpp>

namespace tervik {

std::optional<std::array<std::uint8_t, 4>> parse_ipv4_octets(std::string_view text) noexcept {
  // Asio reads a C string through inet_pton, which already refuses leading zeros, short forms and anything after
  // the fourth number; a NUL inside the text would end the C string early, so such texts are refused here. The
  // longest address, "255.255.255.255", has 15 characters: a buffer on the stack keeps this free of allocation.
  constexpr std::size_t kLongest = 15;
  if (text.size() > kLongest || text.find('\0') != std::string_view::npos) return std::nullopt;
  char buffer[kLongest + 1] = {};
  text.copy(buffer, text.size());
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address_v4(buffer, ec);
  if (ec) return std::nullopt;
  return address.to_bytes();
}

}  // namespace tervik
