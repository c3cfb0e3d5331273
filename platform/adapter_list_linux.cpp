#include "platform/adapter_list_linux.hpp"

#include <net/if.h>
#include <net/if_arp.h>

#include <algorithm>

namespace tervik::platform {
namespace {

constexpr std::uint32_t kArpIp6Gre = 823;  // not in glibc's list

// Link types of tunnels: they never name an adapter of their own. (Raw-IP links, tun devices and WireGuard
// among them, may be real modems too: those are told apart by being software devices.)
bool is_tunnel_type(std::uint32_t arp_type) {
  switch (arp_type) {
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case kArpIp6Gre:
      return true;
    default:
      return false;
  }
}

bool is_loopback(const LinuxNetSource::Link& link, unsigned flags) {
  return (flags & IFF_LOOPBACK) != 0 || link.arp_type == ARPHRD_LOOPBACK;
}

std::uint32_t interface_type(const LinuxNetSource::Link& link) {
  if (link.wireless || link.devtype == "wlan") return kIfTypeIeee80211;
  if (link.devtype == "wwan") return kIfTypeMobileBroadbandGsm;
  if (link.arp_type == ARPHRD_ETHER) return kIfTypeEthernet;
  if (link.arp_type == ARPHRD_PPP) return kIfTypePpp;
  return kIfTypeOther;
}

// "unknown" is what links without carrier detection (PPP, some modems) report while they run.
bool is_oper_up(const LinuxNetSource::Link& link, unsigned flags) {
  if (link.operstate == "up") return true;
  return link.operstate == "unknown" && (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
}

struct Seen {
  std::string name;
  unsigned flags = 0;
  std::vector<std::uint32_t> ipv4;
};

}  // namespace

std::expected<std::vector<AdapterRecord>, std::error_code> LinuxAdapterSystem::adapters() {
  auto rows = source_->address_rows();
  if (!rows) return std::unexpected(rows.error());
  auto routes = source_->default_routes();
  if (!routes) return std::unexpected(routes.error());

  std::vector<Seen> seen;  // first-row order
  for (const auto& row : *rows) {
    auto it = std::ranges::find(seen, row.ifname, &Seen::name);
    if (it == seen.end()) it = seen.insert(seen.end(), Seen{row.ifname, row.flags, {}});
    it->flags |= row.flags;
    if (row.ipv4) it->ipv4.push_back(*row.ipv4);
  }

  std::vector<AdapterRecord> out;
  for (const Seen& s : seen) {
    const auto link = source_->link(s.name);
    if (!link || link->if_index == 0) continue;
    if (is_loopback(*link, s.flags)) continue;
    const bool carries_default =
        std::ranges::any_of(*routes, [&](const LinuxNetSource::DefaultRoute& r) { return r.oif == link->if_index; });
    if ((link->software || is_tunnel_type(link->arp_type)) && !carries_default) continue;

    AdapterRecord a;
    a.if_index = link->if_index;
    a.if_type = interface_type(*link);
    a.friendly_name = s.name;
    a.description = link->driver;
    a.oper_up = is_oper_up(*link, s.flags);
    a.ipv4_unicast = s.ipv4;
    for (const auto& r : *routes) {
      if (r.oif == link->if_index && r.gateway != 0) a.ipv4_gateways.push_back(r.gateway);
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::expected<std::uint32_t, std::error_code> LinuxAdapterSystem::route_source_address(std::uint32_t dst,
                                                                                       std::uint16_t port) {
  return source_->udp_source_address(dst, port);
}

std::expected<std::uint32_t, std::error_code> LinuxAdapterSystem::best_interface(std::uint32_t dst) {
  return source_->route_oif(dst);
}

}  // namespace tervik::platform
