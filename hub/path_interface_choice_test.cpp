#include "hub/path_interface_choice.hpp"

#include "hub/multi_internet_preference.hpp"

#include <gtest/gtest.h>

namespace tervik::hub {
namespace {

using M = domain::InterfaceMedium;

constexpr std::uint32_t ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

PhysicalInterface up_gw(std::string name, std::uint32_t index, std::uint32_t addr, M medium) {
  return {std::move(name), index, addr, true, true, medium};
}

TEST(PathInterfaceChoice, ChoicesFromAFixtureInventory) {
  const std::uint32_t wifi_primary = ip(192, 168, 1, 5);
  // In inventory order, as the inventory sorts: gateway adapters first.
  const std::vector<PhysicalInterface> laptop = {
      up_gw("Ethernet 2", 4, ip(10, 0, 0, 2), M::Ethernet),
      up_gw("Wi-Fi", 7, wifi_primary, M::WiFi),
      up_gw("Wi-Fi 2", 8, ip(192, 168, 8, 5), M::WiFi),
      up_gw("Cellular", 9, ip(100, 64, 0, 2), M::Cellular5G),
      {"Ethernet", 3, ip(172, 16, 0, 2), true, false, M::Ethernet},    // no gateway
      {"Ethernet 3", 5, ip(172, 16, 1, 2), false, true, M::Ethernet},  // down
      up_gw("Ethernet 4", 6, ip(169, 254, 1, 1), M::Ethernet),         // link-local only
  };
  const std::vector<PhysicalInterface> no_ethernet = {laptop[1], laptop[2], laptop[3]};
  const std::vector<PhysicalInterface> two_wifi = {laptop[1], laptop[2]};
  const std::vector<PhysicalInterface> ties = {
      up_gw("eth1", 2, ip(10, 0, 1, 2), M::Ethernet),
      up_gw("eth0", 3, ip(10, 0, 0, 2), M::Ethernet),
      up_gw("Other", 4, ip(10, 0, 2, 2), M::Other),
  };
  const std::vector<PhysicalInterface> same_address = {
      up_gw("Wi-Fi", 7, wifi_primary, M::WiFi),
      up_gw("Wi-Fi alias", 11, wifi_primary, M::WiFi),
  };
  struct Case {
    const char* why;
    const std::vector<PhysicalInterface>* inventory;
    std::uint32_t primary_addr;
    std::uint32_t primary_index;
    ipc::MultiInternetMode mode;
    std::optional<std::string> chosen;
  };
  const auto named = [](const char* n) { return ipc::MultiInternetMode::interface(n); };
  const auto autom = ipc::MultiInternetMode::automatic();
  const Case cases[] = {
      {"off", &laptop, wifi_primary, 7, ipc::MultiInternetMode::off(), std::nullopt},
      {"Ethernet (rank 0) beats cellular and Wi-Fi", &laptop, wifi_primary, 7, autom, "Ethernet 2"},
      {"cellular (rank 1) beats a second Wi-Fi (rank 5)", &no_ethernet, wifi_primary, 7, autom, "Cellular"},
      {"a second Wi-Fi when nothing else is left", &two_wifi, wifi_primary, 7, autom, "Wi-Fi 2"},
      {"the primary's own index is no candidate", &two_wifi, ip(10, 9, 9, 9), 8, autom, "Wi-Fi"},
      {"equal ranks: the smaller name in byte order", &ties, ip(10, 9, 9, 9), 0, autom, "eth0"},
      {"an unknown primary counts as Other", &ties, ip(10, 9, 9, 9), 0, autom, "eth0"},
      {"the primary's address is never a candidate, even under another index", &same_address, wifi_primary, 7, autom,
       std::nullopt},
      {"a name, ASCII case ignored", &laptop, wifi_primary, 7, named("ETHERNET 2"), "Ethernet 2"},
      {"a name trimmed", &laptop, wifi_primary, 7, named("  cellular "), "Cellular"},
      {"a named adapter without gateway", &laptop, wifi_primary, 7, named("Ethernet"), std::nullopt},
      {"a named adapter that is down", &laptop, wifi_primary, 7, named("Ethernet 3"), std::nullopt},
      {"a named adapter without usable address", &laptop, wifi_primary, 7, named("Ethernet 4"), std::nullopt},
      {"the primary itself by name", &laptop, wifi_primary, 7, named("Wi-Fi"), std::nullopt},
      {"a name that is only a prefix", &laptop, wifi_primary, 7, named("Wi-Fi 22"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto chosen = choose_path_interface(*c.inventory, c.primary_addr, c.primary_index, c.mode);
    ASSERT_EQ(chosen.has_value(), c.chosen.has_value());
    if (chosen) {
      EXPECT_EQ(chosen->name, c.chosen);
    }
  }
  EXPECT_FALSE(choose_path_interface({}, wifi_primary, 7, autom));
}

TEST(PathInterfaceChoice, ResultCarriesTheWinnerAndAdaptsToThePathChoice) {
  std::vector<PhysicalInterface> inventory = {
      up_gw("Wi-Fi", 7, ip(192, 168, 1, 5), M::WiFi),
      up_gw("Cellular", 9, ip(100, 64, 0, 2), M::Cellular5G),
  };
  const auto secondary = choose_path_interface(inventory, ip(192, 168, 1, 5), 7, ipc::MultiInternetMode::automatic());
  ASSERT_TRUE(secondary);
  EXPECT_EQ(*secondary, (PathInterface{"Cellular", ip(100, 64, 0, 2), 9, M::Cellular5G}));

  const PathInterface primary = find_interface(inventory, ip(192, 168, 1, 5), 7);
  const intercept::PathChoice choice = to_path_choice(primary, secondary);
  EXPECT_EQ(choice.primary_index, 7u);
  EXPECT_EQ(choice.primary_name, "Wi-Fi");
  EXPECT_EQ(choice.secondary_index, 9u);
  EXPECT_EQ(to_path_choice(primary, std::nullopt).secondary_index, 0u);

  inventory[1].if_index.reset();  // an adapter without index is chosen with index 0
  EXPECT_EQ(choose_path_interface(inventory, ip(192, 168, 1, 5), 7, ipc::MultiInternetMode::automatic())->if_index, 0u);
}

// Two adapters with gateways; counts how often it is asked.
class TwoAdapterSystem final : public platform::AdapterSystem {
 public:
  std::expected<std::vector<platform::AdapterRecord>, std::error_code> adapters() override {
    ++asked;
    return std::vector<platform::AdapterRecord>{
        {3, platform::kIfTypeEthernet, "eth0", "e1000e", true, {ip(10, 0, 0, 2)}, {ip(10, 0, 0, 1)}},
        {4, platform::kIfTypeIeee80211, "wlan0", "iwlwifi", true, {ip(192, 168, 1, 5)}, {ip(192, 168, 1, 1)}},
    };
  }
  std::expected<std::uint32_t, std::error_code> route_source_address(std::uint32_t, std::uint16_t) override {
    return 0u;
  }
  std::expected<std::uint32_t, std::error_code> best_interface(std::uint32_t) override { return 0u; }
  int asked = 0;
};

TEST(PathInterfaceChoice, PreferenceHandedToCaptureChoosesFromAFreshInventory) {
  auto sys = std::make_shared<TwoAdapterSystem>();
  const intercept::RouteInterface primary{ip(10, 0, 0, 2), 3};
  EXPECT_EQ(MultiInternetPreference(ipc::MultiInternetMode::off(), sys).choose_secondary(primary), std::nullopt);
  EXPECT_EQ(sys->asked, 0) << "off asks nothing of the system";
  EXPECT_EQ(MultiInternetPreference(ipc::MultiInternetMode::automatic(), sys).choose_secondary(primary),
            (intercept::SecondaryInterface{4, "wlan0"}));
  EXPECT_EQ(MultiInternetPreference(ipc::MultiInternetMode::interface("ETH0"), sys).choose_secondary(primary),
            std::nullopt)
      << "the primary's own adapter";
  EXPECT_EQ(sys->asked, 2);
}

}  // namespace
}  // namespace tervik::hub
