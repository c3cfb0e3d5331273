#include <gtest/gtest.h>

#include <string>

#include "routing/ipv4.hpp"
#include "routing/ipv4_prefix.hpp"

namespace tervik::routing {
namespace {

TEST(Ipv4Prefix, CanonicalTextsAndErrorsInCheckOrder) {
  struct Row {
    const char* text;
    std::uint32_t network;
    int length;  // -1 when an error is expected
    const char* error;
  };
  const Row rows[] = {
      {"10.0.0.0/8", ipv4(10, 0, 0, 0), 8, nullptr},
      {"10.0.0.0/+8", ipv4(10, 0, 0, 0), 8, nullptr},
      {"10.0.0.0/08", ipv4(10, 0, 0, 0), 8, nullptr},
      {"10.0.0.0/0000000000000008", ipv4(10, 0, 0, 0), 8, nullptr},
      {"0.0.0.0/0", 0, 0, nullptr},
      {"255.255.255.255/32", 0xFFFFFFFF, 32, nullptr},
      {"10.1.0.0/16", ipv4(10, 1, 0, 0), 16, nullptr},
      {"10.0.0.0", 0, -1, "IPv4 prefix without length"},
      {"", 0, -1, "IPv4 prefix without length"},
      {"010.0.0.0/8", 0, -1, "invalid IPv4 prefix address"},
      {"10.0.0/8", 0, -1, "invalid IPv4 prefix address"},
      {"10.0.0.256/8", 0, -1, "invalid IPv4 prefix address"},
      {"10.0.0.0.0/8", 0, -1, "invalid IPv4 prefix address"},
      {" 10.0.0.0/8", 0, -1, "invalid IPv4 prefix address"},
      {"/8", 0, -1, "invalid IPv4 prefix address"},
      {"010.0.0.0/99", 0, -1, "invalid IPv4 prefix address"},  // address checked before length
      {"10.0.0.0/", 0, -1, "invalid IPv4 prefix length"},
      {"10.0.0.0/+", 0, -1, "invalid IPv4 prefix length"},
      {"10.0.0.0/-8", 0, -1, "invalid IPv4 prefix length"},
      {"10.0.0.0/++8", 0, -1, "invalid IPv4 prefix length"},
      {"10.0.0.0/8 ", 0, -1, "invalid IPv4 prefix length"},
      {"10.0.0.0/256", 0, -1, "invalid IPv4 prefix length"},
      {"10.0.0.0/8/8", 0, -1, "invalid IPv4 prefix length"},
      {"10.0.0.0/33", 0, -1, "IPv4 prefix length above 32"},
      {"10.0.0.0/255", 0, -1, "IPv4 prefix length above 32"},
      {"10.0.0.1/8", 0, -1, "IPv4 prefix with host bits set"},
      {"10.0.0.1/33", 0, -1, "IPv4 prefix length above 32"},  // length checked before host bits
      {"1.0.0.0/0", 0, -1, "IPv4 prefix with host bits set"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const auto got = parse_ipv4_prefix(r.text);
    if (r.length < 0) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), r.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->network, r.network);
      EXPECT_EQ(got->length, r.length);
    }
  }
  EXPECT_EQ(format_ipv4_prefix({ipv4(10, 1, 0, 0), 16}), "10.1.0.0/16");
  EXPECT_EQ(format_ipv4_prefix({0, 0}), "0.0.0.0/0");
}

TEST(Ipv4, PublicAddressBoundaries) {
  struct Row {
    std::uint32_t address;
    bool is_public;
  };
  const Row rows[] = {
      {ipv4(100, 63, 255, 255), true}, {ipv4(100, 64, 0, 0), false},      {ipv4(100, 127, 255, 255), false},
      {ipv4(100, 128, 0, 0), true},    {ipv4(198, 17, 255, 255), true},   {ipv4(198, 19, 255, 255), false},
      {ipv4(192, 0, 1, 1), true},      {ipv4(192, 0, 2, 1), false},       {ipv4(223, 255, 255, 255), true},
      {ipv4(224, 0, 0, 0), false},     {ipv4(255, 255, 255, 255), false}, {ipv4(8, 8, 8, 8), true},
      {ipv4(0, 1, 2, 3), false},       {ipv4(172, 31, 0, 1), false},      {ipv4(172, 32, 0, 1), true},
      {ipv4(192, 88, 99, 7), false},   {ipv4(192, 175, 48, 1), false},    {ipv4(203, 0, 113, 9), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(format_ipv4(r.address));
    EXPECT_EQ(is_public_ipv4(r.address), r.is_public);
  }
}

}  // namespace
}  // namespace tervik::routing
