#include "quic/liveness.hpp"

#include <algorithm>

#include "quic/datagram_send.hpp"
#include "quic/relay_client_config.hpp"

namespace tervik::quic {
namespace {

constexpr auto kGraceNormal = std::chrono::milliseconds(350);
constexpr auto kGraceRelaxed = std::chrono::milliseconds(1100);

}  // namespace

std::expected<bool, QuicError> send_liveness_probe(OutstandingProbes& table, RelaySession& session,
                                                   std::uint32_t probe_tag, std::uint32_t sequence, std::uint8_t flag,
                                                   std::uint16_t selector, MonoTime now) {
  std::lock_guard lock(table.mu_);
  if (table.entries_.size() >= OutstandingProbes::kCapacity)
    return std::unexpected(QuicError::of(QuicErrorKind::TooManyProbes));
  auto outcome = send_control_datagram(session, Probe{probe_tag, sequence, flag, selector}, now, now);
  if (!outcome) return std::unexpected(outcome.error());
  if (*outcome != SendOutcome::Sent) return false;
  table.entries_[ProbeKey{probe_tag, sequence}.packed()] = {now, flag};
  return true;
}

std::vector<ProbeKey> expire_outstanding_probes(OutstandingProbes& table, MonoTime cutoff) {
  std::vector<ProbeKey> expired;
  std::lock_guard lock(table.mu_);
  for (auto it = table.entries_.begin(); it != table.entries_.end();) {
    if (it->second.sent < cutoff) {
      expired.push_back({static_cast<std::uint32_t>(it->first), static_cast<std::uint32_t>(it->first >> 32)});
      it = table.entries_.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

std::optional<ProbeResult> match_probe_reply(OutstandingProbes& table, const SessionDatagram& message,
                                             MonoTime received) {
  const auto* reply = std::get_if<ProbeReply>(&message);
  if (!reply) return std::nullopt;
  std::lock_guard lock(table.mu_);
  auto it = table.entries_.find(ProbeKey{reply->probe_tag, reply->sequence}.packed());
  if (it == table.entries_.end()) return std::nullopt;
  const auto sent = it->second.sent;
  const auto flag = it->second.flag;
  table.entries_.erase(it);
  ProbeResult r;
  r.rtt = received > sent ? std::chrono::duration_cast<std::chrono::nanoseconds>(received - sent)
                          : std::chrono::nanoseconds(0);
  r.probe_tag = reply->probe_tag;
  r.sequence = reply->sequence;
  r.relay_rx_to_tx_us = reply->relay_rx_to_tx_us;
  r.egress_rtt_us = reply->egress_rtt_us;
  r.flag = flag;
  r.reply_status = reply->reply_status;
  return r;
}

PathLossVerdict scan_probe_slots(std::span<const PathSlot> slots) {
  bool none_lost = true, none_fresh = true, fresh_normal = false;
  std::size_t normal_count = 0;
  for (const auto& s : slots) {
    if (s.state == LivenessState::Lost) none_lost = false;
    if (s.state == LivenessState::Fresh) {
      none_fresh = false;
      if (s.role_code != kRoleStandby) fresh_normal = true;
    }
    if (s.role_code != kRoleStandby) ++normal_count;
  }
  // A lost path is lost on its own when another path was heard from clearly after it went quiet.
  std::vector<std::size_t> isolated;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].state != LivenessState::Lost) continue;
    const auto grace = slots[i].role_code == kRoleStandby ? kGraceRelaxed : kGraceNormal;
    for (std::size_t j = 0; j < slots.size(); ++j) {
      if (j != i && slots[j].last_reception >= slots[i].last_reception + grace) {
        isolated.push_back(i);
        break;
      }
    }
  }
  const bool some_fresh = !none_fresh;
  if (none_lost || (some_fresh && (normal_count < 2 || fresh_normal || !isolated.empty())))
    return {PathLossVerdict::Kind::Isolated, std::move(isolated)};
  return {PathLossVerdict::Kind::AllLost, {}};
}

}  // namespace tervik::quic
