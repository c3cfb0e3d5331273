#include "platform/adapter_list_linux.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <net/if_arp.h>

#include <algorithm>
#include <map>

namespace tervik::platform {
namespace {

constexpr std::uint32_t ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}
constexpr unsigned kUpRunning = IFF_UP | IFF_RUNNING;

// A machine described by tables.
class FixtureNetSource final : public LinuxNetSource {
 public:
  std::vector<AddressRow> rows;
  std::map<std::string, Link, std::less<>> links;
  std::vector<DefaultRoute> routes;
  std::error_code rows_error;
  std::error_code routes_error;

  std::expected<std::vector<AddressRow>, std::error_code> address_rows() override {
    if (rows_error) return std::unexpected(rows_error);
    return rows;
  }
  std::optional<Link> link(std::string_view ifname) override {
    const auto it = links.find(ifname);
    if (it == links.end()) return std::nullopt;
    return it->second;
  }
  std::expected<std::vector<DefaultRoute>, std::error_code> default_routes() override {
    if (routes_error) return std::unexpected(routes_error);
    return routes;
  }
  std::expected<std::uint32_t, std::error_code> route_oif(std::uint32_t) override { return 0u; }
  std::expected<std::uint32_t, std::error_code> udp_source_address(std::uint32_t, std::uint16_t) override { return 0u; }
};

LinuxNetSource::Link ether(std::uint32_t index, std::string driver, std::string operstate = "up") {
  LinuxNetSource::Link l;
  l.if_index = index;
  l.arp_type = ARPHRD_ETHER;
  l.operstate = std::move(operstate);
  l.driver = std::move(driver);
  return l;
}

LinuxNetSource::Link software(std::uint32_t index, std::uint32_t arp_type, std::string driver) {
  LinuxNetSource::Link l = ether(index, std::move(driver), "unknown");
  l.arp_type = arp_type;
  l.software = true;
  return l;
}

TEST(LinuxAdapterList, LaptopWithWiredWirelessTetheredAndVirtualLinks) {
  auto src = std::make_shared<FixtureNetSource>();
  LinuxNetSource::Link wifi = ether(3, "iwlwifi");
  wifi.wireless = true;
  LinuxNetSource::Link wwan = ether(5, "qmi_wwan");
  wwan.arp_type = ARPHRD_NONE;  // raw IP, yet a real modem
  wwan.devtype = "wwan";
  LinuxNetSource::Link ppp = ether(9, "", "unknown");
  ppp.arp_type = ARPHRD_PPP;
  src->links = {
      {"lo", software(1, ARPHRD_LOOPBACK, "")},
      {"enp3s0", ether(2, "e1000e")},
      {"wlp2s0", wifi},
      {"usb0", ether(4, "rndis_host", "down")},
      {"wwan0", wwan},
      {"docker0", software(6, ARPHRD_ETHER, "bridge")},
      {"veth1a2b", software(7, ARPHRD_ETHER, "veth")},
      {"wg0", software(8, ARPHRD_NONE, "")},
      {"ppp0", ppp},
  };
  src->rows = {
      {"lo", IFF_LOOPBACK | kUpRunning, std::nullopt},
      {"enp3s0", kUpRunning, std::nullopt},
      {"wlp2s0", kUpRunning, std::nullopt},
      {"usb0", IFF_UP, std::nullopt},
      {"wwan0", kUpRunning, std::nullopt},
      {"docker0", kUpRunning, std::nullopt},
      {"veth1a2b", kUpRunning, std::nullopt},
      {"wg0", kUpRunning, std::nullopt},
      {"ppp0", kUpRunning, std::nullopt},
      {"lo", IFF_LOOPBACK | kUpRunning, ip(127, 0, 0, 1)},
      {"wlp2s0", kUpRunning, ip(192, 168, 1, 20)},
      {"enp3s0", kUpRunning, ip(169, 254, 3, 3)},
      {"enp3s0", kUpRunning, ip(10, 0, 0, 2)},
      {"docker0", kUpRunning, ip(172, 17, 0, 1)},
      {"wg0", kUpRunning, ip(10, 8, 0, 2)},
      {"ghost", kUpRunning, ip(10, 9, 9, 9)},  // gone before its link could be read
  };
  src->routes = {{3, ip(192, 168, 1, 1)}, {2, ip(10, 0, 0, 1)}, {2, ip(10, 0, 0, 254)}, {9, 0}};

  LinuxAdapterSystem system(src);
  const auto adapters = system.adapters();
  ASSERT_TRUE(adapters.has_value());
  const std::vector<AdapterRecord> expected = {
      {2,
       kIfTypeEthernet,
       "enp3s0",
       "e1000e",
       true,
       {ip(169, 254, 3, 3), ip(10, 0, 0, 2)},
       {ip(10, 0, 0, 1), ip(10, 0, 0, 254)}},
      {3, kIfTypeIeee80211, "wlp2s0", "iwlwifi", true, {ip(192, 168, 1, 20)}, {ip(192, 168, 1, 1)}},
      {4, kIfTypeEthernet, "usb0", "rndis_host", false, {}, {}},
      {5, kIfTypeMobileBroadbandGsm, "wwan0", "qmi_wwan", true, {}, {}},
      {9, kIfTypePpp, "ppp0", "", true, {}, {}},  // "unknown" while up and running counts as up
  };
  EXPECT_EQ(*adapters, expected);
}

TEST(LinuxAdapterList, TheDefaultRouteCarrierIsKeptWhateverItsKind) {
  struct Case {
    const char* why;
    LinuxNetSource::Link link;
    bool carries_default;
    bool listed;
  };
  const Case cases[] = {
      {"container veth with the default route", software(2, ARPHRD_ETHER, "veth"), true, true},
      {"container veth without it", software(2, ARPHRD_ETHER, "veth"), false, false},
      {"VPN tunnel with the default route", software(2, ARPHRD_NONE, "wireguard"), true, true},
      {"bridge without it", software(2, ARPHRD_ETHER, "bridge"), false, false},
      {"tunnel link type without it",
       [] {
         auto l = ether(2, "ip_gre");
         l.arp_type = ARPHRD_IPGRE;
         return l;
       }(),
       false, false},
      {"raw-IP modem without it",
       [] {
         auto l = ether(2, "qmi_wwan");
         l.arp_type = ARPHRD_NONE;
         return l;
       }(),
       false, true},
      {"loopback even with a default route", software(2, ARPHRD_LOOPBACK, ""), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto src = std::make_shared<FixtureNetSource>();
    src->links = {{"x0", c.link}};
    src->rows = {{"x0", kUpRunning, ip(172, 17, 0, 2)}};
    if (c.carries_default) src->routes = {{2, ip(172, 17, 0, 1)}};
    LinuxAdapterSystem system(src);
    const auto adapters = system.adapters();
    ASSERT_TRUE(adapters.has_value());
    ASSERT_EQ(adapters->size(), c.listed ? 1u : 0u);
    if (c.listed && c.carries_default) {
      EXPECT_EQ(adapters->front().ipv4_gateways, std::vector<std::uint32_t>{ip(172, 17, 0, 1)});
    }
  }
}

TEST(LinuxAdapterList, SystemFailuresAreReported) {
  auto src = std::make_shared<FixtureNetSource>();
  src->links = {{"eth0", ether(2, "virtio_net")}};
  src->rows = {{"eth0", kUpRunning, ip(10, 0, 0, 2)}};
  LinuxAdapterSystem system(src);
  src->routes_error = std::make_error_code(std::errc::permission_denied);
  EXPECT_EQ(system.adapters().error(), std::errc::permission_denied);
  src->rows_error = std::make_error_code(std::errc::not_enough_memory);
  EXPECT_EQ(system.adapters().error(), std::errc::not_enough_memory);
}

// The system's own source, asked only about loopback, which every network namespace has.
TEST(LinuxNetSource, SystemSourceSeesLoopback) {
  auto src = make_system_net_source();
  const auto rows = src->address_rows();
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_TRUE(std::ranges::any_of(*rows, [](const auto& r) { return r.ifname == "lo" && r.ipv4 == ip(127, 0, 0, 1); }));
  const auto lo = src->link("lo");
  ASSERT_TRUE(lo.has_value());
  EXPECT_EQ(lo->if_index, ::if_nametoindex("lo"));
  EXPECT_EQ(lo->arp_type, ARPHRD_LOOPBACK);
  EXPECT_TRUE(lo->software);
  EXPECT_FALSE(src->link("../lo").has_value());
  EXPECT_FALSE(src->link("no-such-if0").has_value());

  EXPECT_TRUE(src->default_routes().has_value());
  EXPECT_EQ(src->route_oif(ip(127, 0, 0, 9)), ::if_nametoindex("lo"));
  EXPECT_EQ(src->udp_source_address(ip(127, 0, 0, 1), 53), ip(127, 0, 0, 1));

  LinuxAdapterSystem system(src);
  const auto adapters = system.adapters();
  ASSERT_TRUE(adapters.has_value());
  EXPECT_FALSE(std::ranges::any_of(*adapters, [](const auto& a) { return a.friendly_name == "lo"; }));
}

}  // namespace
}  // namespace tervik::platform
