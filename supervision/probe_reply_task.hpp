#pragma once
// The reader of a relay connection that no path task reads (an explore candidate, a prewarm's first-leg
// measurement): it matches the relay's probe replies to the probes sent on that connection and hands each matched
// one, with its round trip, to whoever started it. Everything else the relay sends there is dropped.
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "quic/liveness.hpp"
#include "supervision/router_records.hpp"

namespace tervik::supervision {

/// One matched reply of a probed connection.
struct ProbeReplyResult {
  std::uint32_t path_id = 0;
  quic::ProbeResult result;
  friend bool operator==(const ProbeReplyResult&, const ProbeReplyResult&) = default;
};

/// Where matched replies go; never waits. False when nobody reads the results any more.
using ProbeResultSink = std::function<bool(const ProbeReplyResult&)>;

/// Runs until the connection closes or fails, or the sink refuses a result; ends silently either way. `tracker`
/// is the outstanding-probe table the prober records this connection's probes in.
[[nodiscard]] boost::asio::awaitable<void> run_rpp_probe_task(LinkPtr link,
                                                              std::shared_ptr<quic::OutstandingProbes> tracker,
                                                              ProbeResultSink sink, std::uint32_t path_id);

}  // namespace tervik::supervision
