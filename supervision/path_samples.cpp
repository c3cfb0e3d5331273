#include "supervision/path_samples.hpp"

#include <algorithm>
#include <limits>

#include "routing/path_stats.hpp"
#include "supervision/session_router.hpp"

namespace tervik::supervision {

namespace {

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
// Recent samples carry no round offsets of their own; the summary gets them spaced like liveness probes.
constexpr std::uint32_t kRecentSpacingMs = 500;
constexpr double kNoAnswerCostMs = 1500.0;
constexpr double kLossCostPerPercent = 15.0;

[[nodiscard]] std::uint32_t saturating_us(std::chrono::nanoseconds d) noexcept {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us <= 0) return 0;
  return us >= kMaxU32 ? kMaxU32 : static_cast<std::uint32_t>(us);
}

[[nodiscard]] PathWindow* window_of(PathWindows& windows, bool explore, std::uint32_t path_id) noexcept {
  if (explore) {
    return windows.explore && windows.explore->path_id == path_id ? &windows.explore->window : nullptr;
  }
  MeasuredPath* p = windows.find(path_id);
  return p ? &p->window : nullptr;
}

void append_recent(PathWindow& w, const routing::ProbeSample& s) {
  w.recent.push_back(s);
  if (w.recent.size() > PathWindow::kMaxRecent) w.cut_recent(PathWindow::kMaxRecent);
}

// The multipath index of a relay path: 0 for the primary, 1 for an admitted secondary; none for the others.
[[nodiscard]] std::optional<std::uint16_t> multipath_index(const PathWindows& windows, std::uint32_t path_id) noexcept {
  if (windows.primary.path_id == path_id) return 0;
  for (const auto& p : windows.admitted) {
    if (p.path_id == path_id) return p.role == kRoleSecondary ? std::optional<std::uint16_t>(1) : std::nullopt;
  }
  return std::nullopt;
}

// The failure kind of a relay's reply status for a measurement probe.
[[nodiscard]] routing::SampleStatus reply_failure(std::uint8_t reply_status) noexcept {
  switch (reply_status) {
    case 1:
      return routing::SampleStatus::timeout;
    case 3:
      return routing::SampleStatus::rate_limited;
    default:
      return routing::SampleStatus::responder_unavailable;
  }
}

// Offsets 0, 500, 1000, ... ms (saturating), for samples whose own offsets mean nothing to a summary.
[[nodiscard]] std::vector<routing::ProbeSample> spaced(std::span<const routing::ProbeSample> samples) {
  std::vector<routing::ProbeSample> out(samples.begin(), samples.end());
  std::uint64_t at = 0;
  for (auto& s : out) {
    s.offset_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(at, kMaxU32));
    at += kRecentSpacingMs;
  }
  return out;
}

}  // namespace

void PathWindow::clear_round() noexcept {
  round.clear();
  decomposition.clear();
}

void PathWindow::cut_recent(std::size_t keep) {
  if (recent.size() > keep) recent.erase(recent.begin(), recent.end() - static_cast<std::ptrdiff_t>(keep));
}

MeasuredPath* PathWindows::find(std::uint32_t path_id) noexcept {
  if (primary.path_id == path_id) return &primary;
  for (auto& p : admitted) {
    if (p.path_id == path_id) return &p;
  }
  return nullptr;
}

void PathWindows::clear_round() noexcept {
  primary.window.clear_round();
  for (auto& p : admitted) p.window.clear_round();
  direct.clear_round();
  if (explore) explore->window.clear_round();
}

void PathWindows::cut_recent(std::size_t keep) {
  primary.window.cut_recent(keep);
  for (auto& p : admitted) p.window.cut_recent(keep);
  direct.cut_recent(keep);
  if (explore) explore->window.cut_recent(keep);
}

bool trim_sample_window(PathWindows& windows, bool explore, std::uint32_t path_id, bool recent,
                        const routing::ProbeSample& sample) {
  PathWindow* w = window_of(windows, explore, path_id);
  if (w == nullptr) return false;
  if (recent) {
    append_recent(*w, sample);
  } else {
    w->round.push_back(sample);
  }
  return true;
}

void ProbeLedger::record(quic::ProbeKey key, const OutstandingProbe& probe) {
  entries_[key.packed()] = probe;
}

std::optional<OutstandingProbe> ProbeLedger::take(quic::ProbeKey key) {
  auto it = entries_.find(key.packed());
  if (it == entries_.end()) return std::nullopt;
  OutstandingProbe p = it->second;
  entries_.erase(it);
  return p;
}

void ProbeLedger::forget_explore() {
  std::erase_if(entries_, [](const auto& e) { return e.second.kind == OutstandingProbe::Kind::Explore; });
}

void apply_multipath_note(SessionRouter& router, const MultipathNote& note) {
  if (note.rtt) {
    router.apply_path_event(note.path_index, *note.rtt);
  } else {
    router.apply_path_update(note.path_index);
  }
}

std::uint32_t round_offset_ms(MonoTime start, MonoTime now) noexcept {
  if (now <= start) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  return ms >= kMaxU32 ? kMaxU32 : static_cast<std::uint32_t>(ms);
}

MeasurementBooking record_measurement(ProbeLedger& ledger, PathWindows& windows, RelayEwmaTable& memory,
                                      const quic::ProbeResult& result, MonoTime round_start, MonoTime now,
                                      std::uint64_t now_unix_ms) {
  MeasurementBooking booking;
  auto probe = ledger.take({result.probe_tag, result.sequence});
  if (!probe) return booking;
  booking.known = true;
  booking.path_id = probe->path_id;
  const bool explore = probe->kind == OutstandingProbe::Kind::Explore;
  const bool in_time = result.rtt <= kAcceptedRtt;
  const bool accepted = in_time && (probe->liveness || result.reply_status == 0);

  if (probe->liveness && !explore) {
    if (MeasuredPath* path = windows.find(probe->path_id); path != nullptr && accepted) {
      const double ms = std::chrono::duration<double, std::milli>(result.rtt).count();
      booking.latency_changed = memory.record_relay_rtt(path->path_id, path->interface_label, ms, now_unix_ms);
    }
    if (auto index = multipath_index(windows, probe->path_id)) {
      booking.multipath = MultipathNote{*index, accepted ? std::optional(result.rtt) : std::nullopt};
    }
  }

  if (round_start > now) return booking;  // the clock stepped back: no offset to give the sample
  const std::uint32_t offset = round_offset_ms(round_start, now);
  routing::ProbeSample sample{.offset_ms = offset};
  if (accepted) {
    sample.rtt_us = saturating_us(result.rtt);
    sample.status = routing::SampleStatus::ok;
  } else {
    sample.status = in_time ? reply_failure(result.reply_status) : routing::SampleStatus::timeout;
  }
  PathWindow* w = window_of(windows, explore, probe->path_id);
  if (w == nullptr) return booking;
  if (probe->liveness) {
    append_recent(*w, sample);
  } else {
    w->round.push_back(sample);
    if (accepted) {
      w->decomposition.push_back(routing::DecompositionSample{
          .offset_ms = offset, .relay_rx_to_tx_us = result.relay_rx_to_tx_us, .egress_rtt_us = result.egress_rtt_us});
    }
  }
  return booking;
}

MeasurementBooking book_expired_probe(ProbeLedger& ledger, PathWindows& windows, quic::ProbeKey key,
                                      MonoTime round_start, MonoTime now, bool record_samples) {
  MeasurementBooking booking;
  auto probe = ledger.take(key);
  if (!probe) return booking;
  booking.known = true;
  booking.path_id = probe->path_id;
  if (!record_samples) return booking;
  const bool explore = probe->kind == OutstandingProbe::Kind::Explore;
  if (probe->liveness && !explore) {
    if (auto index = multipath_index(windows, probe->path_id)) booking.multipath = MultipathNote{*index, std::nullopt};
  }
  const routing::ProbeSample sample{.offset_ms = round_offset_ms(round_start, now),
                                    .status = routing::SampleStatus::timeout};
  (void)trim_sample_window(windows, explore, probe->path_id, probe->liveness, sample);
  return booking;
}

void book_unsent_probe(PathWindows& windows, bool explore, std::uint32_t path_id, bool liveness, MonoTime round_start,
                       MonoTime now) {
  const routing::ProbeSample sample{.offset_ms = round_offset_ms(round_start, now),
                                    .status = routing::SampleStatus::responder_unavailable};
  (void)trim_sample_window(windows, explore, path_id, liveness, sample);
}

bool book_direct_result(PathWindows& windows, MonoTime started, const DirectOutcome& outcome, MonoTime round_start) {
  if (started < round_start) return false;
  routing::ProbeSample sample{.offset_ms = round_offset_ms(round_start, started)};
  switch (outcome.kind) {
    case DirectOutcome::Kind::Measured:
      sample.rtt_us = saturating_us(outcome.rtt);
      sample.status = routing::SampleStatus::ok;
      break;
    case DirectOutcome::Kind::TimedOut:
      sample.status = routing::SampleStatus::timeout;
      break;
    case DirectOutcome::Kind::Failed:
      sample.status = routing::SampleStatus::responder_unavailable;
      break;
  }
  windows.direct.round.push_back(sample);
  return true;
}

std::optional<double> median_sample_ms(std::span<const routing::ProbeSample> samples) {
  const auto summary = routing::summarize_path_stats(spaced(samples), false);
  if (!summary || !summary->p50_us) return std::nullopt;
  return static_cast<double>(*summary->p50_us) / 1000.0;
}

std::optional<PathScore> summarise_path_stats(std::uint32_t path_id, const PathWindow& window, std::uint8_t tag,
                                              bool use_round) {
  const std::vector<routing::ProbeSample>& chosen = use_round ? window.round : window.recent;
  std::size_t accepted = 0, lost = 0;
  for (const auto& s : chosen) {
    if (s.rtt_us && s.status == routing::SampleStatus::ok) ++accepted;
    if (s.status == routing::SampleStatus::timeout) ++lost;
  }
  if (accepted + lost < 4) return std::nullopt;
  if (accepted == 0) {
    return PathScore{.cost_ms = kNoAnswerCostMs, .loss_pct = 100.0, .path_id = path_id, .tag = tag};
  }
  std::vector<routing::ProbeSample> ordered;
  if (use_round) {
    ordered = chosen;
    std::stable_sort(ordered.begin(), ordered.end(), [](const routing::ProbeSample& a, const routing::ProbeSample& b) {
      return a.offset_ms < b.offset_ms;
    });
  } else {
    ordered = spaced(chosen);
  }
  const auto summary = routing::summarize_path_stats(ordered, false);
  if (!summary || !summary->p50_us) return std::nullopt;
  const double p50 = static_cast<double>(*summary->p50_us) / 1000.0;
  const double p90 = summary->p90_us ? static_cast<double>(*summary->p90_us) / 1000.0 : p50;
  const double jitter = summary->jitter_us / 1000.0;
  const double loss = summary->loss_pct;
  return PathScore{.cost_ms = 0.5 * p50 + 0.5 * p90 + jitter + kLossCostPerPercent * loss,
                   .p50_ms = p50,
                   .spread_ms = std::max({0.0, jitter, p90 - p50}),
                   .loss_pct = loss,
                   .jitter_ms = jitter,
                   .path_id = path_id,
                   .tag = tag};
}

std::vector<EgressUpdate> copy_path_plan(const control::SessionPlan& renewed,
                                         std::span<control::PathPlan* const> running) {
  std::vector<const control::PathPlan*> offered;
  for (const auto* p : {&renewed.primary, &renewed.secondary, &renewed.standby}) {
    if (*p) offered.push_back(&**p);
  }
  for (const auto& p : renewed.explore) offered.push_back(&p);

  std::vector<EgressUpdate> updates;
  for (control::PathPlan* path : running) {
    if (path == nullptr) continue;
    auto match = std::find_if(offered.begin(), offered.end(), [&](const control::PathPlan* p) {
      return p->ingress.relay_id == path->ingress.relay_id && p->egress_relay_id == path->egress_relay_id;
    });
    if (match == offered.end()) continue;
    path->egress_options = (*match)->egress_options;
    EgressUpdate u{.path_id = path->ingress.relay_id};
    for (const auto& [kind, egress] : path->egress_options) u.pairs.push_back(EgressPair{kind, egress});
    updates.push_back(std::move(u));
  }
  return updates;
}

void apply_egress_updates(SessionRouter& router, std::span<const EgressUpdate> updates) {
  for (const auto& u : updates) router.visit_plan_paths(u.path_id, u.pairs);
}

std::set<Prefix24> probe_destination_prefixes(const control::SessionPlan& plan) {
  std::set<Prefix24> out;
  for (const auto& t : plan.probe_targets) {
    if (t.destination && t.destination->is_v4()) {
      const auto o = t.destination->v4_octets();
      out.insert(Prefix24{o[0], o[1], o[2]});
    }
  }
  return out;
}

}  // namespace tervik::supervision
