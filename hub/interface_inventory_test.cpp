#include "hub/interface_inventory.hpp"

#include <gtest/gtest.h>

namespace tervik::hub {
namespace {

using platform::AdapterRecord;
using M = domain::InterfaceMedium;

constexpr std::uint32_t ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

// A system described by tables.
class FixtureSystem final : public platform::AdapterSystem {
 public:
  std::expected<std::vector<AdapterRecord>, std::error_code> listed;
  std::expected<std::uint32_t, std::error_code> source = 0u;
  std::expected<std::uint32_t, std::error_code> best = 0u;

  std::expected<std::vector<AdapterRecord>, std::error_code> adapters() override { return listed; }
  std::expected<std::uint32_t, std::error_code> route_source_address(std::uint32_t dst, std::uint16_t port) override {
    EXPECT_EQ(dst, ip(1, 1, 1, 1));
    EXPECT_EQ(port, 53);
    return source;
  }
  std::expected<std::uint32_t, std::error_code> best_interface(std::uint32_t dst) override {
    EXPECT_EQ(dst, ip(1, 1, 1, 1));
    return best;
  }
};

AdapterRecord adapter(std::uint32_t index, std::uint32_t type, std::string name, std::string description,
                      std::vector<std::uint32_t> addrs, std::vector<std::uint32_t> gateways, bool up = true) {
  return AdapterRecord{index, type, std::move(name), std::move(description), up, std::move(addrs), std::move(gateways)};
}

TEST(InterfaceInventory, ListsPhysicalAdaptersGatewayFirstThenMediumThenName) {
  FixtureSystem sys;
  sys.listed = std::vector<AdapterRecord>{
      adapter(1, 24, "Loopback Pseudo-Interface 1", "", {ip(127, 0, 0, 1)}, {}),
      adapter(2, 71, "A", "Intel Wireless", {ip(192, 168, 1, 5)}, {ip(192, 168, 1, 1)}),
      adapter(3, 6, "Z", "Gigabit", {ip(10, 0, 0, 2)}, {ip(10, 0, 0, 1)}),
      adapter(4, 131, "Teredo", "", {}, {}),
      adapter(0, 6, "no index", "", {}, {}),
      adapter(5, 6, "vEthernet (WSL)", "Hyper-V Virtual Ethernet Adapter", {ip(172, 20, 0, 1)}, {}),
      adapter(6, 6, "  ", "  Realtek USB ", {ip(169, 254, 10, 20)}, {0}, false),
      adapter(12, 6, "", "", {ip(127, 0, 0, 2), ip(0, 0, 0, 0), ip(10, 1, 0, 9)}, {}),
      adapter(7, 6, "Ethernet", "e1000e", {}, {}),
      adapter(8, 6, "Ethernet 2", "e1000e", {}, {}),
      adapter(9, 243, "Cellular", "Modem", {ip(100, 64, 0, 2)}, {ip(100, 64, 0, 1)}),
  };
  const std::vector<PhysicalInterface> expected = {
      {"Z", 3, ip(10, 0, 0, 2), true, true, M::Ethernet},
      {"A", 2, ip(192, 168, 1, 5), true, true, M::WiFi},
      {"Cellular", 9, ip(100, 64, 0, 2), true, true, M::Cellular5G},
      {"Ethernet", 7, std::nullopt, true, false, M::Ethernet},
      {"Ethernet 2", 8, std::nullopt, true, false, M::Ethernet},  // a prefix sorts first
      {"Realtek USB", 6, std::nullopt, false, false, M::Ethernet},
      {"if12", 12, ip(10, 1, 0, 9), true, false, M::Ethernet},
  };
  EXPECT_EQ(enumerate_physical_interfaces(sys), expected);
  EXPECT_EQ(cached_interfaces(std::nullopt, sys), expected);
  const std::vector<PhysicalInterface> kept = {expected[1]};
  EXPECT_EQ(cached_interfaces(kept, sys), kept);

  sys.listed = std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  EXPECT_TRUE(enumerate_physical_interfaces(sys).empty());
}

TEST(InterfaceInventory, DefaultRouteInterface) {
  const auto fail = std::unexpected(std::make_error_code(std::errc::network_unreachable));
  struct Case {
    const char* why;
    std::expected<std::uint32_t, std::error_code> source;
    std::expected<std::uint32_t, std::error_code> best;
    InterfaceKey key;
  };
  const Case cases[] = {
      {"route and interface", ip(10, 0, 0, 2), 7u, {ip(10, 0, 0, 2), 7}},
      {"no route", fail, 7u, {0, 0}},
      {"unbound address", 0u, 7u, {0, 0}},
      {"loopback only: no interface is asked for", ip(127, 0, 0, 1), 1u, {ip(127, 0, 0, 1), 0}},
      {"route lookup fails", ip(10, 0, 0, 2), fail, {ip(10, 0, 0, 2), 0}},
      {"route lookup gives index 0", ip(10, 0, 0, 2), 0u, {ip(10, 0, 0, 2), 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FixtureSystem sys;
    sys.source = c.source;
    sys.best = c.best;
    EXPECT_EQ(default_route_interface(sys), c.key);
  }
}

TEST(InterfaceInventory, FindInterfaceAndItsLabel) {
  const std::vector<PhysicalInterface> inventory = {
      {"Ethernet", 3, ip(10, 0, 0, 2), true, true, M::Ethernet},
      {"Wi-Fi", 7, ip(192, 168, 1, 5), true, true, M::WiFi},
  };
  struct Case {
    std::uint32_t addr;
    std::uint32_t index;
    PathInterface found;
    std::string label;
  };
  const Case cases[] = {
      {ip(192, 168, 1, 5), 0, {"Wi-Fi", ip(192, 168, 1, 5), 0, M::WiFi}, "Wi-Fi"},
      {ip(10, 9, 9, 9), 7, {"Wi-Fi", ip(10, 9, 9, 9), 7, M::WiFi}, "Wi-Fi"},
      {ip(192, 168, 1, 5), 3, {"Ethernet", ip(192, 168, 1, 5), 3, M::Ethernet}, "Ethernet"},  // first in order
      {ip(10, 9, 9, 9), 12, {std::nullopt, ip(10, 9, 9, 9), 12, M::Other}, "if12"},
      {ip(10, 9, 9, 9), 0, {std::nullopt, ip(10, 9, 9, 9), 0, M::Other}, "10.9.9.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const PathInterface p = find_interface(inventory, c.addr, c.index);
    EXPECT_EQ(p, c.found);
    EXPECT_EQ(interface_label(p), c.label);
  }
  EXPECT_EQ(interface_label(PathInterface{"", 0, 4, M::Other}), "if4");
}

TEST(InterfaceInventory, FirstLegCacheSweepsEntriesAtNinetySeconds) {
  using std::chrono::milliseconds;
  const MonoTime t0{std::chrono::hours(1)};
  const InterfaceKey eth{ip(10, 0, 0, 2), 3};
  const InterfaceKey wifi{ip(192, 168, 1, 5), 7};
  const std::vector<routing::FirstLegSample> legs = {{1000, 11, 2500, 5}, {1001, 12, 4000, 5}};
  const std::vector<routing::FirstLegSample> wifi_legs = {{1002, 13, 9000, 3}};
  FirstLegCache cache;
  store_first_legs(cache, eth, legs, t0);
  store_first_legs(cache, wifi, wifi_legs, t0 + std::chrono::seconds(30));
  struct Step {
    milliseconds at;
    InterfaceKey key;
    std::vector<routing::FirstLegSample> found;
    std::size_t entries_left;
    const char* why;
  };
  const Step steps[] = {
      {milliseconds(0), eth, legs, 2, "just stored"},
      {milliseconds(89'900), eth, legs, 2, "89.9 s: still valid"},
      {milliseconds(90'000), eth, {}, 1, "90.0 s: swept"},
      {milliseconds(90'000), wifi, wifi_legs, 1, "the other key, stored later, stays"},
      {milliseconds(120'000), wifi, {}, 0, "and goes 90 s after its own store"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.why);
    EXPECT_EQ(lookup_first_legs(cache, s.key, t0 + s.at), s.found);
    EXPECT_EQ(cache.size(), s.entries_left);
  }

  store_first_legs(cache, eth, legs, t0 + std::chrono::minutes(10));
  store_first_legs(cache, eth, {}, t0 + std::chrono::minutes(11));
  EXPECT_EQ(lookup_first_legs(cache, eth, t0 + std::chrono::minutes(11)), legs) << "an empty list never replaces";
  EXPECT_EQ(lookup_first_legs(cache, eth, t0 + std::chrono::minutes(9)), legs) << "stored after now: kept";
  store_first_legs(cache, eth, wifi_legs, t0 + std::chrono::minutes(11));
  EXPECT_EQ(lookup_first_legs(cache, eth, t0 + std::chrono::minutes(12)), wifi_legs);
}

TEST(InterfaceInventory, ReplyRecordsWithSessionPathsAndRoles) {
  const std::vector<PhysicalInterface> inventory = {
      {"Ethernet", 3, ip(10, 0, 0, 2), true, true, M::Ethernet},
      {"Wi-Fi", 7, std::nullopt, false, false, M::WiFi},
  };
  std::vector<ipc::PhysicalInterfaceStatus> records = interface_status_records(inventory);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].ipv4_addr, (ipc::Ipv4Octets{10, 0, 0, 2}));
  EXPECT_EQ(records[0].if_index, 3u);
  EXPECT_FALSE(records[0].rtt_ms || records[0].active_role);

  ipc::PhysicalInterfaceStatus wifi_path;
  wifi_path.name = "Wi-Fi";
  wifi_path.rtt_ms = 12.5;
  wifi_path.active_role = "backup";
  ipc::PhysicalInterfaceStatus lo_path;
  lo_path.name = "lo";
  lo_path.is_up = true;
  lo_path.rtt_ms = 0.2;
  lo_path.active_role = "active";
  ipc::PhysicalInterfaceStatus case_differs = wifi_path;
  case_differs.name = "WI-FI";
  overlay_session_paths(records, std::vector{wifi_path, lo_path, case_differs});
  ASSERT_EQ(records.size(), 4u) << "paths match by exact name; others are appended";
  EXPECT_EQ(records[1].rtt_ms, 12.5);
  EXPECT_EQ(records[1].active_role, "backup");
  EXPECT_EQ(records[1].if_index, 7u) << "the inventory's own members stay";
  EXPECT_EQ(records[2], lo_path);
  EXPECT_EQ(records[3].name, "WI-FI");

  const std::vector<InterfaceRole> roles = {
      {"ethernet", "backup"}, {"ETHERNET", "active"}, {"Ethernet 2", "hot_standby"}, {"wi-fi", "hot_standby"}};
  apply_interface_roles(records, roles);
  EXPECT_EQ(records[0].active_role, "active") << "a later pair overrides";
  EXPECT_EQ(records[1].active_role, "hot_standby") << "the first record matching without case";
  EXPECT_EQ(records[3].active_role, "backup");
  EXPECT_EQ(records.size(), 4u) << "a pair without a record is dropped";
}

TEST(InterfaceInventory, RolesOfAutomaticSessions) {
  const std::vector<SessionPathInterfaces> sessions = {
      {"Ethernet", "ETHERNET", false},  // the same adapter twice: only the primary's pair
      {"Wi-Fi", "Cellular", true},      // dual route off: the standby path
      {"Ethernet 2", "Wi-Fi", false},   // adaptive or always: a backup
      {"usb0", std::nullopt, false},
  };
  const auto roles = interface_roles(sessions);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Ethernet", "active"},   {"Wi-Fi", "active"}, {"Cellular", "hot_standby"},
      {"Ethernet 2", "active"}, {"Wi-Fi", "backup"}, {"usb0", "active"}};
  ASSERT_EQ(roles.size(), expected.size());
  for (std::size_t i = 0; i < roles.size(); ++i) {
    EXPECT_EQ(roles[i].name, expected[i].first) << i;
    EXPECT_EQ(roles[i].role, expected[i].second) << i;
  }
  // Applied in order, the later pair for Wi-Fi wins.
  std::vector<ipc::PhysicalInterfaceStatus> records(1);
  records[0].name = "wi-fi";
  apply_interface_roles(records, roles);
  EXPECT_EQ(records[0].active_role, "backup");
}

}  // namespace
}  // namespace tervik::hub
