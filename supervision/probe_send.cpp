#include "supervision/probe_send.hpp"

namespace tervik::supervision {

bool send_scheduled_probe(ProbeSchedule& schedule, ProbeLedger& ledger, PathWindows& windows, const ProbePath& path,
                          bool measurement, std::uint16_t target_index, MonoTime round_start, MonoTime now) {
  const quic::ProbeKey key = schedule.next_probe_key();
  bool sent = false;
  if (path.session != nullptr && path.table != nullptr) {
    const auto r = quic::send_liveness_probe(*path.table, *path.session, key.probe_tag, key.sequence,
                                             measurement ? 1 : 0, measurement ? target_index : 0, now);
    sent = r && *r;
  }
  if (!sent) {
    book_unsent_probe(windows, path.explore, path.path_id, !measurement, round_start, now);
    return false;
  }
  ledger.record(key,
                OutstandingProbe{.kind = path.explore ? OutstandingProbe::Kind::Explore : OutstandingProbe::Kind::Relay,
                                 .path_id = path.path_id,
                                 .sent = now,
                                 .liveness = !measurement});
  return true;
}

std::vector<MultipathNote> expire_probes(std::span<quic::OutstandingProbes* const> tables, ProbeLedger& ledger,
                                         PathWindows& windows, MonoTime round_start, MonoTime now, bool active) {
  std::vector<MultipathNote> notes;
  const MonoTime cutoff = now - std::chrono::duration_cast<MonoClock::duration>(kProbeExpiry);
  for (quic::OutstandingProbes* table : tables) {
    if (table == nullptr) continue;
    for (const quic::ProbeKey& key : quic::expire_outstanding_probes(*table, cutoff)) {
      const auto booking = book_expired_probe(ledger, windows, key, round_start, now, active);
      if (booking.multipath) notes.push_back(*booking.multipath);
    }
  }
  return notes;
}

}  // namespace tervik::supervision
