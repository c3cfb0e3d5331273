#include "supervision/router_records.hpp"

#include <algorithm>
#include <cmath>

namespace tervik::supervision {

std::string_view failsafe_reason_name(FailsafeReason r) noexcept {
  const std::string_view text = enum_text(r);
  return text.empty() ? "first_packet_budget" : text;
}

std::uint8_t choose_policy_action(const DestinationPolicy& policy, domain::DestinationClass dest_class,
                                  std::uint16_t port) noexcept {
  for (const DestinationPolicyRule& r : policy.rules) {
    if (r.dest_class && *r.dest_class != dest_class) continue;
    if ((r.flags & 1) != 0 && (port < r.port_lo || port > r.port_hi)) continue;
    return r.action;
  }
  return policy.default_action;
}

std::uint16_t destination_pps(std::uint64_t packets, double interval_s) noexcept {
  const double rate = std::round(static_cast<double>(packets) / std::max(interval_s, 1.0));  // half away from 0
  return static_cast<std::uint16_t>(std::clamp(rate, 1.0, 65535.0));
}

bool ReplyWindow::accept(std::uint32_t sequence) noexcept {
  if (!armed) {
    armed = true;
    highest = sequence;
    bits = {1, 0};
    return true;
  }
  const auto d = static_cast<std::int32_t>(sequence - highest);
  if (d > 0) {
    const auto shift = static_cast<std::uint32_t>(d);
    if (shift >= 128) {
      bits = {1, 0};
    } else if (shift >= 64) {
      bits = {0, bits[0] << (shift - 64)};
      bits[0] = 1;
    } else {
      bits[1] = (bits[1] << shift) | (shift == 0 ? 0 : bits[0] >> (64 - shift));
      bits[0] = (bits[0] << shift) | 1;
    }
    highest = sequence;
    return true;
  }
  if (d == 0) return false;
  const auto behind = static_cast<std::uint32_t>(-static_cast<std::int64_t>(d));
  if (behind >= 128) return false;
  std::uint64_t& word = bits[behind / 64];
  const std::uint64_t bit = std::uint64_t{1} << (behind % 64);
  if ((word & bit) != 0) return false;
  word |= bit;
  return true;
}

bool FlowEntry::knows_path(std::uint32_t path_id) const noexcept {
  return std::ranges::find(path_list, path_id) != path_list.end();
}

void FlowEntry::unbind() noexcept {
  state = FlowRouteState::Unbound;
  held.clear();
  held_bytes = 0;
  open_headers = 0;
  path_list.clear();
  bound_egress.reset();
  reply_window.clear();
}

}  // namespace tervik::supervision
