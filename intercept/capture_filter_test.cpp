#include "intercept/capture_filter.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/divert_filter.hpp"

namespace tervik::intercept {
namespace {

constexpr const char* kRanges =
    " and ip.DstAddr > 0.255.255.255"
    " and (ip.DstAddr < 10.0.0.0 or ip.DstAddr > 10.255.255.255)"
    " and (ip.DstAddr < 100.64.0.0 or ip.DstAddr > 100.127.255.255)"
    " and (ip.DstAddr < 127.0.0.0 or ip.DstAddr > 127.255.255.255)"
    " and (ip.DstAddr < 169.254.0.0 or ip.DstAddr > 169.254.255.255)"
    " and (ip.DstAddr < 172.16.0.0 or ip.DstAddr > 172.31.255.255)"
    " and (ip.DstAddr < 192.0.0.0 or ip.DstAddr > 192.0.0.255)"
    " and (ip.DstAddr < 192.0.2.0 or ip.DstAddr > 192.0.2.255)"
    " and (ip.DstAddr < 192.31.196.0 or ip.DstAddr > 192.31.196.255)"
    " and (ip.DstAddr < 192.52.193.0 or ip.DstAddr > 192.52.193.255)"
    " and (ip.DstAddr < 192.88.99.0 or ip.DstAddr > 192.88.99.255)"
    " and (ip.DstAddr < 192.168.0.0 or ip.DstAddr > 192.168.255.255)"
    " and (ip.DstAddr < 192.175.48.0 or ip.DstAddr > 192.175.48.255)"
    " and (ip.DstAddr < 198.18.0.0 or ip.DstAddr > 198.19.255.255)"
    " and (ip.DstAddr < 198.51.100.0 or ip.DstAddr > 198.51.100.255)"
    " and (ip.DstAddr < 203.0.113.0 or ip.DstAddr > 203.0.113.255)"
    " and (ip.DstAddr < 224.0.0.0 or ip.DstAddr > 239.255.255.255)"
    " and ip.DstAddr < 240.0.0.0";

TEST(CorrelatorFilter, DefaultCaptureTextExactly) {
  const std::vector<std::uint16_t> excluded{53, 80, 443, 853};
  const std::string expected = std::string("outbound and ip and udp and !fragment and !loopback") +
                               " and udp.DstPort != 53 and udp.DstPort != 80 and udp.DstPort != 443"
                               " and udp.DstPort != 853" +
                               kRanges;
  EXPECT_EQ(build_correlator_filter(excluded, {}, false, false), expected);
}

TEST(CorrelatorFilter, Variants) {
  struct Row {
    std::vector<std::uint16_t> excluded;
    std::set<std::uint16_t> offloaded;
    bool loopback, skip_ranges;
    std::string expected;
  } rows[] = {
      {{0, 443, 53, 443},
       {},
       true,
       true,
       "outbound and ip and udp and !fragment and udp.DstPort != 53 and udp.DstPort != 443"},
      {{}, {27015, 3478}, true, true,
       "outbound and ip and udp and !fragment and udp.SrcPort != 3478 and udp.SrcPort != 27015"},
      {{}, {}, false, true, "outbound and ip and udp and !fragment and !loopback"},
      {{9}, {7}, false, false,
       std::string("outbound and ip and udp and !fragment and !loopback and udp.DstPort != 9") + kRanges +
           " and udp.SrcPort != 7"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.expected);
    EXPECT_EQ(build_correlator_filter(r.excluded, r.offloaded, r.loopback, r.skip_ranges), r.expected);
  }
}

TEST(CorrelatorFilter, SeventyOffloadedPortsKeepTheLowestSixtyFour) {
  std::set<std::uint16_t> ports;
  for (std::uint16_t p = 1000; p < 1070; ++p) ports.insert(p);
  const std::string f = build_correlator_filter({}, ports, true, true);
  EXPECT_NE(f.find("udp.SrcPort != 1063"), std::string::npos);
  EXPECT_EQ(f.find("udp.SrcPort != 1064"), std::string::npos);
  std::size_t clauses = 0;
  for (auto pos = f.find("udp.SrcPort"); pos != std::string::npos; pos = f.find("udp.SrcPort", pos + 1)) ++clauses;
  EXPECT_EQ(clauses, 64u);
}

// The engine's evaluator takes the generated text and decides like the capture should.
TEST(CorrelatorFilter, EngineEvaluatesTheDefaultFilter) {
  const auto compiled = platform::DivertFilter::compile(
      build_correlator_filter(std::vector<std::uint16_t>{53, 80, 443, 853}, {40000}, false, false),
      platform::DivertLayer::Network);
  ASSERT_TRUE(compiled.has_value());
  struct Row {
    std::uint32_t dst;
    std::uint16_t src_port, dst_port;
    bool outbound, loopback;
    bool captured;
    const char* why;
  } rows[] = {
      {0x5DB8D822, 50000, 27015, true, false, true, "public destination"},
      {0x5DB8D822, 50000, 443, true, false, false, "excluded destination port"},
      {0x0A000001, 50000, 27015, true, false, false, "private destination"},
      {0xC0A80101, 50000, 27015, true, false, false, "192.168/16"},
      {0x00FFFFFF, 50000, 27015, true, false, false, "0/8 upper edge"},
      {0x01000000, 50000, 27015, true, false, true, "first address past 0/8"},
      {0xEFFFFFFF, 50000, 27015, true, false, false, "multicast"},
      {0xF0000000, 50000, 27015, true, false, false, "240/4"},
      {0x5DB8D822, 40000, 27015, true, false, false, "offloaded local port"},
      {0x5DB8D822, 50000, 27015, false, false, false, "inbound"},
      {0x5DB8D822, 50000, 27015, true, true, false, "loopback"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    std::uint8_t pkt[28] = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17};
    store_be32(pkt + 12, 0x0A000002);
    store_be32(pkt + 16, r.dst);
    store_be16(pkt + 20, r.src_port);
    store_be16(pkt + 22, r.dst_port);
    store_be16(pkt + 24, 8);
    platform::DivertAddress a;
    a.flags = static_cast<std::uint8_t>((r.outbound ? platform::kAddrOutbound : 0) |
                                        (r.loopback ? platform::kAddrLoopback : 0));
    EXPECT_EQ(compiled->matches(platform::network_facts(pkt, sizeof pkt, a)), r.captured);
  }
}

TEST(GameCaptureFilter, PortsAndFixedDestination) {
  const std::vector<std::uint16_t> two{3478, 27015};
  EXPECT_EQ(build_capture_filter(two, std::nullopt),
            "outbound and ip and udp and !fragment and !loopback and (udp.SrcPort == 3478 or udp.SrcPort == 27015)");
  EXPECT_EQ(build_capture_filter(std::vector<std::uint16_t>{27015}, FixedDestination{{203, 0, 113, 9}, 27016}),
            "outbound and ip and udp and !fragment and !loopback and (udp.SrcPort == 27015) and ip.DstAddr == "
            "203.0.113.9 and udp.DstPort == 27016");
  EXPECT_FALSE(build_capture_filter({}, std::nullopt));
  EXPECT_FALSE(build_capture_filter(std::vector<std::uint16_t>{5, 0}, std::nullopt));
  EXPECT_TRUE(platform::DivertFilter::compile(*build_capture_filter(two, FixedDestination{{1, 2, 3, 4}, 5}),
                                              platform::DivertLayer::Network));
}

}  // namespace
}  // namespace tervik::intercept
