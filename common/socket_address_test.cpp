#include "common/socket_address.hpp"

#include <gtest/gtest.h>

#include "common/ipv4_text.hpp"

namespace tervik {
namespace {

TEST(SocketAddress, ParseAndPrintTable) {
  struct Row {
    const char* text;
    const char* printed;  // nullptr: rejected
  };
  const Row rows[] = {
      {"127.0.0.1:41100", "127.0.0.1:41100"},
      {"10.0.0.2:5000", "10.0.0.2:5000"},
      {"[::1]:443", "[::1]:443"},
      {"[fe80::1%2]:53", "[fe80::1%2]:53"},
      {"[::ffff:1.2.3.4]:9", "[::ffff:1.2.3.4]:9"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"10.0.0.1", nullptr},
      {"10.0.0.1:", nullptr},
      {"10.0.0.1:65536", nullptr},
      {"10.0.0.1:+80", nullptr},
      {"10.0.0.01:80", nullptr},
      {"256.0.0.1:80", nullptr},
      {"10.0.1:80", nullptr},
      {"::1:80", nullptr},
      {"[::1]80", nullptr},
      {"[::1]", nullptr},
      {"[1.2.3.4]:80", nullptr},
      {"localhost:80", nullptr},
      {" 10.0.0.1:80", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const auto a = parse_socket_address(r.text);
    ASSERT_EQ(a.has_value(), r.printed != nullptr);
    if (a) {
      EXPECT_EQ(to_string(*a), r.printed);
    }
  }
  EXPECT_EQ(parse_socket_address("127.0.0.1:41100"), SocketAddress::v4(127, 0, 0, 1, 41100));
}

// Every IPv4 text of the program goes through this reader (prefixes, table records, IPC values, socket addresses),
// so its edges are the program's edges.
TEST(SocketAddress, Ipv4OctetsStrictDottedQuad) {
  using namespace std::string_literals;
  using Octets = std::array<std::uint8_t, 4>;
  EXPECT_EQ(parse_ipv4_octets("0.0.0.0"), (Octets{0, 0, 0, 0}));
  EXPECT_EQ(parse_ipv4_octets("255.255.255.255"), (Octets{255, 255, 255, 255}));
  EXPECT_EQ(parse_ipv4_octets("192.0.2.10"), (Octets{192, 0, 2, 10}));
  const std::string refused[] = {"",         "1.2.3",    "1.2.3.4.",  ".1.2.3.4",   "1..2.3",         "01.2.3.4",
                                 "1.2.3.00", "1.2.3.256", "1.2.3.4 ", " 1.2.3.4",   "1.2.3.4\0"s,     "1.2.3.4\0.5"s,
                                 "0x1.2.3.4", "1.2.3.-4", "1.2.3.+4", "1.2.3.4/8",  "255.255.255.2555", "::1",
                                 "1.2.3.4%1", "1.2.3.4:5"};
  for (const auto& text : refused) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_FALSE(parse_ipv4_octets(text));
  }
}

}  // namespace
}  // namespace tervik
