#include "hub/interface_medium.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>

#include "common/ascii_case.hpp"
#include "common/utf8.hpp"
#include "platform/adapter_list.hpp"

namespace tervik::hub {
namespace {

constexpr std::array<std::string_view, 15> kVirtualWords = {
    "hyper-v",  "vethernet",   "vmware",   "virtualbox", "wintun", "wireguard", "tailscale", "zerotier",
    "nordlynx", "tap-windows", "loopback", "wsl",        "teredo", "isatap",    "6to4"};
constexpr std::array<std::string_view, 12> kMobileLinkWords = {"rndis",
                                                               "remote ndis",
                                                               "apple mobile device",
                                                               "mobile broadband",
                                                               "wwan",
                                                               "cellular",
                                                               "celular",
                                                               "tether",
                                                               "rmnet",
                                                               "android",
                                                               "iphone",
                                                               "modem"};
constexpr std::array<std::string_view, 4> kCellularTokens = {"5g", "4g", "lte", "cdc"};
constexpr std::array<std::string_view, 2> kWifiNameWords = {"wlan", "wifi"};
constexpr std::array<std::string_view, 6> kCellularNameWords = {"wwan", "cdc", "lte", "cellular", "5g", "modem"};

bool contains_any(std::string_view text, std::span<const std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool has_token(std::string_view text, std::string_view token) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_ascii_alnum(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_ascii_alnum(text[end])) ++end;
    if (text.substr(i, end - i) == token) return true;
    i = end;
  }
  return false;
}

bool keyword_is(std::string_view lowered, std::initializer_list<std::string_view> words) {
  return std::ranges::find(words, lowered) != words.end();
}

}  // namespace

bool is_virtual_interface(std::string_view description, std::string_view friendly_name) {
  const std::string d = ascii_lower(description);
  const std::string n = ascii_lower(friendly_name);
  return std::ranges::any_of(kVirtualWords, [&](std::string_view w) {
    return d.find(w) != std::string::npos || n.find(w) != std::string::npos;
  });
}

domain::InterfaceMedium medium_from_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  std::string compact;
  for (char c : lower) {
    if (c != ' ' && c != '-' && c != '_') compact.push_back(c);
  }
  if (lower.starts_with("wl")) return domain::InterfaceMedium::WiFi;
  if (contains_any(compact, kWifiNameWords)) return domain::InterfaceMedium::WiFi;
  if (contains_any(compact, kCellularNameWords)) return domain::InterfaceMedium::Cellular5G;
  if (lower.starts_with("usb")) return domain::InterfaceMedium::Cellular5G;
  if (lower.starts_with("eth") || lower.starts_with("en") || lower.starts_with("em"))
    return domain::InterfaceMedium::Ethernet;
  if (compact.find("ethernet") != std::string::npos) return domain::InterfaceMedium::Ethernet;
  return domain::InterfaceMedium::Other;
}

domain::InterfaceMedium classify_interface_medium(std::uint32_t if_type, std::string_view friendly_name,
                                                  std::string_view description) {
  if (if_type == platform::kIfTypeMobileBroadbandGsm || if_type == platform::kIfTypeMobileBroadbandCdma) {
    return domain::InterfaceMedium::Cellular5G;
  }
  const std::string combined = ascii_lower(description) + " " + ascii_lower(friendly_name);
  if (contains_any(combined, kMobileLinkWords)) return domain::InterfaceMedium::Cellular5G;
  if (std::ranges::any_of(kCellularTokens, [&](std::string_view t) { return has_token(combined, t); })) {
    return domain::InterfaceMedium::Cellular5G;
  }
  if (if_type == platform::kIfTypeIeee80211) return domain::InterfaceMedium::WiFi;
  const domain::InterfaceMedium by_name = medium_from_name(friendly_name);
  const domain::InterfaceMedium by_description = medium_from_name(description);
  if (by_name == domain::InterfaceMedium::WiFi || by_description == domain::InterfaceMedium::WiFi)
    return domain::InterfaceMedium::WiFi;
  if (if_type != platform::kIfTypeEthernet && by_name != domain::InterfaceMedium::Ethernet &&
      by_description != domain::InterfaceMedium::Ethernet) {
    return by_name;
  }
  return domain::InterfaceMedium::Ethernet;
}

bool is_acceptable_interface_name(std::string_view trimmed_name) {
  if (trimmed_name.empty() || trimmed_name.size() > 128) return false;
  for (std::size_t i = 0; i < trimmed_name.size(); ++i) {
    const auto c = static_cast<unsigned char>(trimmed_name[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < trimmed_name.size()) {
      const auto next = static_cast<unsigned char>(trimmed_name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

ipc::MultiInternetMode parse_multi_internet_setting(std::string_view value) {
  const std::string_view trimmed = trim_white_space(value);
  if (trimmed.empty()) return ipc::MultiInternetMode::off();
  const std::string lowered = ascii_lower(trimmed);
  if (keyword_is(lowered, {"0", "no", "off", "false"})) return ipc::MultiInternetMode::off();
  if (keyword_is(lowered, {"1", "on", "true", "auto"})) return ipc::MultiInternetMode::automatic();
  if (!is_acceptable_interface_name(trimmed)) return ipc::MultiInternetMode::off();
  return ipc::MultiInternetMode::interface(std::string(trimmed));
}

}  // namespace tervik::hub
