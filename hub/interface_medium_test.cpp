#include "hub/interface_medium.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tervik::hub {
namespace {

TEST(InterfaceMedium, VirtualAdaptersByDescriptionOrName) {
  struct Case {
    const char* description;
    const char* friendly_name;
    bool is_virtual;
  };
  const Case cases[] = {
      {"Hyper-V Virtual Ethernet Adapter", "Ethernet 3", true},
      {"", "vEthernet (WSL)", true},
      {"WireGuard Tunnel", "wg0", true},
      {"Intel(R) Ethernet Connection", "TAILSCALE", true},  // ASCII case ignored
      {"Microsoft 6to4 Adapter", "", true},
      {"Intel(R) Ethernet Connection I219-V", "Ethernet", false},
      {"Realtek PCIe GbE", "Wi-Fi", false},
      {"veth", "eth0", false},  // a container's link is not one of the words
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.description) + " / " + c.friendly_name);
    EXPECT_EQ(is_virtual_interface(c.description, c.friendly_name), c.is_virtual);
  }
}

TEST(InterfaceMedium, ClassificationRulesInOrder) {
  using M = domain::InterfaceMedium;
  struct Case {
    std::uint32_t if_type;
    const char* friendly_name;
    const char* description;
    M medium;
    const char* why;
  };
  const Case cases[] = {
      {243, "Ethernet", "Gigabit", M::Cellular5G, "mobile broadband type"},
      {244, "x", "y", M::Cellular5G, "second mobile broadband type"},
      {6, "Ethernet 4", "Remote NDIS based Internet Sharing Device", M::Cellular5G, "mobile link word over type 6"},
      {6, "eth1", "rndis_host", M::Cellular5G, "mobile link word in a driver name"},
      {6, "Ethernet 5", "Qualcomm LTE Modem", M::Cellular5G, "token lte"},
      {6, "eth2", "cdc_ether", M::Cellular5G, "token cdc split at the underscore"},
      {6, "Ethernet", "Foo LTEX Adapter", M::Ethernet, "lte only inside a longer word"},
      {6, "Ethernet", "Broadcom 5G2 chip", M::Ethernet, "5g only inside the token 5g2"},
      {71, "Ethernet 2", "Gigabit", M::WiFi, "802.11 type before the name rules"},
      {6, "wlan0", "Gigabit", M::WiFi, "name starting with wl"},
      {6, "Wi-Fi", "Gigabit", M::WiFi, "compacted name wifi"},
      {53, "Local", "Intel Wireless-AC 9560 WLAN", M::WiFi, "description names wlan"},
      {6, "Local Area Connection", "Gigabit Adapter", M::Ethernet, "type 6 and no word"},
      {53, "Local Area Connection", "Gigabit Adapter", M::Other, "neither type 6 nor an Ethernet name"},
      {53, "usb0", "Gadget", M::Cellular5G, "usb name outside type 6"},
      {53, "enp3s0", "Gadget", M::Ethernet, "en name outside type 6"},
      {1, "Local", "Intel Ethernet Controller", M::Ethernet, "description names ethernet"},
      {1, "Local", "Realtek Ethernet Controller", M::Other, "realtek holds lte: the description is not Ethernet"},
      {1, "ppp0", "ppp", M::Other, "point to point link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(classify_interface_medium(c.if_type, c.friendly_name, c.description), c.medium);
  }
}

TEST(InterfaceMedium, MediumFromName) {
  using M = domain::InterfaceMedium;
  const std::pair<const char*, M> cases[] = {
      {"wlp2s0", M::WiFi},         {"WLAN", M::WiFi},
      {"My_Wi-Fi", M::WiFi},       {"wwan0", M::Cellular5G},
      {"rmnet_data0", M::Other},   {"Cellular", M::Cellular5G},
      {"5G Modem", M::Cellular5G}, {"usb0", M::Cellular5G},
      {"eth0", M::Ethernet},       {"eno1", M::Ethernet},
      {"em1", M::Ethernet},        {"Ether net", M::Ethernet},
      {"Local Area", M::Other},    {"", M::Other},
  };
  for (const auto& [name, medium] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(medium_from_name(name), medium);
  }
}

TEST(InterfaceMedium, MultiInternetSettingValues) {
  struct Case {
    std::string value;
    ipc::MultiInternetMode mode;
  };
  const Case cases[] = {
      {"", ipc::MultiInternetMode::off()},
      {"   ", ipc::MultiInternetMode::off()},
      {"0", ipc::MultiInternetMode::off()},
      {" No ", ipc::MultiInternetMode::off()},
      {"FALSE", ipc::MultiInternetMode::off()},
      {"TRUE", ipc::MultiInternetMode::automatic()},
      {"auto", ipc::MultiInternetMode::automatic()},
      {" On", ipc::MultiInternetMode::automatic()},
      {"  Wi-Fi 2  ", ipc::MultiInternetMode::interface("Wi-Fi 2")},
      {"yes", ipc::MultiInternetMode::interface("yes")},
      {std::string(128, 'a'), ipc::MultiInternetMode::interface(std::string(128, 'a'))},
      {std::string(129, 'a'), ipc::MultiInternetMode::off()},
      {"eth\t0", ipc::MultiInternetMode::off()},
      {"eth\x7f", ipc::MultiInternetMode::off()},
      {"e\xc2\x85th", ipc::MultiInternetMode::off()},                       // U+0085, a C1 control
      {"eth\xc2\x85", ipc::MultiInternetMode::interface("eth")},            // trimmed first: U+0085 is also white space
      {"eth\xc2\xa0x", ipc::MultiInternetMode::interface("eth\xc2\xa0x")},  // U+00A0 is no control
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_multi_internet_setting(c.value), c.mode);
  }
}

}  // namespace
}  // namespace tervik::hub
