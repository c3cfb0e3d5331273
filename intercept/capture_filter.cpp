#include "intercept/capture_filter.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace tervik::intercept {

std::string dotted(const Ipv4Bytes& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

std::string build_correlator_filter(std::span<const std::uint16_t> excluded_ports,
                                    const std::set<std::uint16_t>& offloaded_ports, bool capture_loopback,
                                    bool skip_special_ranges) {
  std::string f = "outbound and ip and udp and !fragment";
  if (!capture_loopback) f += " and !loopback";
  std::vector<std::uint16_t> excluded;
  for (auto p : excluded_ports) {
    if (p != 0) excluded.push_back(p);
  }
  std::sort(excluded.begin(), excluded.end());
  excluded.erase(std::unique(excluded.begin(), excluded.end()), excluded.end());
  for (auto p : excluded) f += fmt::format(" and udp.DstPort != {}", p);
  if (!skip_special_ranges) {
    for (const auto& r : kSpecialRanges) {
      const std::uint32_t first = load_be32(r.first.data());
      const std::uint32_t host_mask = r.prefix == 0 ? 0xffffffffu : (r.prefix >= 32 ? 0u : 0xffffffffu >> r.prefix);
      Ipv4Bytes last{};
      store_be32(last.data(), first | host_mask);
      const std::uint32_t last_v = first | host_mask;
      if (r.prefix == 0 && first == 0) {
        f += " and false";
      } else if (first == 0) {
        f += " and ip.DstAddr > " + dotted(last);
      } else if (last_v == 0xffffffffu) {
        f += " and ip.DstAddr < " + dotted(r.first);
      } else {
        f += fmt::format(" and (ip.DstAddr < {} or ip.DstAddr > {})", dotted(r.first), dotted(last));
      }
    }
  }
  std::size_t n = 0;
  for (auto q : offloaded_ports) {
    if (n++ == kMaxFilterOffloadPorts) break;
    f += fmt::format(" and udp.SrcPort != {}", q);
  }
  return f;
}

std::optional<std::string> build_capture_filter(std::span<const std::uint16_t> ports,
                                                const std::optional<FixedDestination>& destination) {
  if (ports.empty() || std::find(ports.begin(), ports.end(), 0) != ports.end()) return std::nullopt;
  std::string f = "outbound and ip and udp and !fragment and !loopback and (";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i) f += " or ";
    f += fmt::format("udp.SrcPort == {}", ports[i]);
  }
  f += ")";
  if (destination) f += fmt::format(" and ip.DstAddr == {} and udp.DstPort == {}", dotted(destination->addr), destination->port);
  return f;
}

}  // namespace tervik::intercept
