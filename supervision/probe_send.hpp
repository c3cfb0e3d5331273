#pragma once
// Carrying out the probe schedule's orders on real connections: sending one probe (and booking a refused send),
// and the expiry scan that turns probes unanswered for 1.5 s into losses. The schedule decides; these act.
#include <cstdint>
#include <span>
#include <vector>

#include "common/clock.hpp"
#include "quic/liveness.hpp"
#include "quic/relay_session.hpp"
#include "supervision/path_samples.hpp"
#include "supervision/probe_schedule.hpp"

namespace tervik::supervision {

/// Where one probe goes: the path's connection and the table its replies are matched against (the router's, or
/// the explore measurement's).
struct ProbePath {
  quic::RelaySession* session = nullptr;
  quic::OutstandingProbes* table = nullptr;
  std::uint32_t path_id = 0;
  bool explore = false;
};

/// Sends one probe the schedule ordered, after the caller's interface check: the next probe key, the measurement
/// flag and, for a measurement, the probe target's index as selector. A sent probe goes into the ledger; a failed or
/// refused send is booked as a responder-unavailable sample of the path (recent samples for a liveness probe, round
/// samples for a measurement). True when sent.
bool send_scheduled_probe(ProbeSchedule& schedule, ProbeLedger& ledger, PathWindows& windows, const ProbePath& path,
                          bool measurement, std::uint16_t target_index, MonoTime round_start, MonoTime now);

/// The expiry scan: the probes of `tables` (in order) sent before now − 1.5 s are taken out of them and out of the
/// ledger. `active`: each one the ledger knew is booked as lost, and the losses of multipath paths come back for the
/// router; otherwise (slow mode) they are only forgotten.
[[nodiscard]] std::vector<MultipathNote> expire_probes(std::span<quic::OutstandingProbes* const> tables,
                                                       ProbeLedger& ledger, PathWindows& windows, MonoTime round_start,
                                                       MonoTime now, bool active);

}  // namespace tervik::supervision
