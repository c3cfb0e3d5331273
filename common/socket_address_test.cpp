#include "common/socket_address.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tervik
