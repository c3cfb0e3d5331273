// The re-send side of hvz-datapath: packets not taken over by a sink go back, unchanged, on the NETWORK handle
// they came from; held packets are classified again; a failed capture handle is dropped and rebuilt.
#include <algorithm>
#include <cassert>

#include "common/log.hpp"
#include "intercept/log_target.hpp"
#include "intercept/windivert/flow_correlator.hpp"

namespace tervik::intercept {

void FlowCorrelator::queue_resend(ByteSpan packet, const DivertAddress& addr, std::int64_t capture_ticks, bool game,
                                  std::uint32_t pid) {
  resend.bytes.insert(resend.bytes.end(), packet.begin(), packet.end());
  resend.addresses.push_back(addr);
  resend.capture_ticks.push_back(capture_ticks);
  resend.attribution.emplace_back(game, pid);
  resend.triples.push_back({capture_ticks, game, pid});
}

void FlowCorrelator::reclassify_held_packets(MonoTime t, std::int64_t q) {
  expire_pending(q);
  stats->counters.hold_timeouts.store(hold_timeouts, std::memory_order_relaxed);
  if (hold.records.empty()) return;
  // Packets held again during this pass go to a fresh queue.
  std::swap(hold.bytes, hold.spare_bytes);
  std::swap(hold.records, hold.spare_records);
  for (const auto& rec : hold.spare_records) {
    assert(rec.offset + rec.length <= hold.spare_bytes.size());
    classify(ByteSpan(hold.spare_bytes).subspan(rec.offset, rec.length), rec.address, t, q, false);
  }
  hold.spare_bytes.clear();
  hold.spare_records.clear();
}

void FlowCorrelator::send_resend_chunks(platform::DivertRawHandle handle, std::int64_t routed) {
  const std::size_t count = resend.addresses.size();
  std::size_t first = 0, byte_offset = 0;
  while (first < count) {
    const std::size_t n = std::min<std::size_t>(count - first, platform::kDivertBatchMax);
    std::size_t chunk_bytes = 0;
    for (std::size_t i = first; i < first + n; ++i)
      chunk_bytes += load_be16(resend.bytes.data() + byte_offset + chunk_bytes + 2);
    std::expected<std::uint32_t, DivertError> r = std::unexpected(DivertError::recv(RecvErrorKind::QueueDrained));
    if (handle != nullptr)
      r = send_batch_raw(handle, ByteSpan(resend.bytes).subspan(byte_offset, chunk_bytes),
                         std::span(resend.addresses).subspan(first, n));
    if (r) {
      const std::int64_t sent = perf_counter_now();
      for (std::size_t i = first; i < first + n; ++i) {
        const std::uint64_t latency = perf_ticks_to_ns(resend.capture_ticks[i], sent, qpc_frequency);
        const std::uint64_t to_sent = perf_ticks_to_ns(routed, sent, qpc_frequency);
        resend.latency.push_back(latency);
        resend.stages.lists[kRoutedToSent].push_back(to_sent);
        const auto [game, pid] = resend.attribution[i];
        if (!game) continue;
        if (auto proc = processes.find(pid); proc != processes.end()) {
          proc->second.latency.push_back(latency);
          proc->second.stages.lists[kRoutedToSent].push_back(to_sent);
          bump(proc->second.stats->counters.direct_packets);
        }
      }
    } else {
      debug_on_datapath("reinjection failed",
                        [&] { return std::vector<log::Field>{log::field("error", r.error().message())}; });
      bump(stats->counters.reinject_errors, n);
      for (std::size_t i = first; i < first + n; ++i) {
        const auto [game, pid] = resend.attribution[i];
        if (!game) continue;
        if (auto proc = processes.find(pid); proc != processes.end()) bump(proc->second.stats->counters.reinject_errors);
      }
    }
    first += n;
    byte_offset += chunk_bytes;
  }
}

void FlowCorrelator::flush_resend_batch(bool from_batch, std::size_t receiver_index) {
  const std::int64_t routed = perf_counter_now();
  const std::int64_t start = from_batch ? first_batch_ticks : wake_ticks;
  const std::int64_t batch = from_batch ? batch_ticks : wake_ticks;
  auto ns = [&](std::int64_t a, std::int64_t b) { return perf_ticks_to_ns(a, b, qpc_frequency); };
  for (const auto& tr : resend.triples) {
    const std::int64_t s = std::max(tr.capture_ticks, start);
    const std::uint64_t v[4] = {ns(tr.capture_ticks, s), ns(s, batch), ns(batch, routed), ns(s, routed)};
    auto add = [&](StageSamples& st) {
      st.lists[kCaptureToWake].push_back(v[0]);
      st.lists[kWakeToBatch].push_back(v[1]);
      st.lists[kBatchToRouted].push_back(v[2]);
      st.lists[kWakeToRouted].push_back(v[3]);
    };
    add(resend.stages);
    if (tr.game) {
      if (auto proc = processes.find(tr.pid); proc != processes.end()) add(proc->second.stages);
    }
  }
  if (!resend.addresses.empty()) {
    platform::DivertRawHandle handle = nullptr;
    if (from_batch) {
      if (receiver_index == 0 && current) handle = current->receiver.handle().raw();
      if (receiver_index >= 1 && receiver_index <= draining.size())
        handle = draining[receiver_index - 1].receiver.handle().raw();
    }
    if (handle == nullptr) {
      if (current) {
        handle = current->receiver.handle().raw();
      } else if (!draining.empty()) {
        handle = draining.front().receiver.handle().raw();
      } else if (last_resort) {
        handle = last_resort->receiver.handle().raw();
      }
    }
    send_resend_chunks(handle, routed);
  }
  record_latency_samples(stats->latency, resend.latency);
  merge_stage_samples(stats->stages, resend.stages);
  resend.latency.clear();
  resend.stages.clear();
  for (auto& [pid, proc] : processes) {
    if (proc.latency.empty() && proc.stages.lists[kCaptureToWake].empty() && proc.stages.lists[kRoutedToSent].empty())
      continue;
    bump(proc.stats->counters.batches);
    flush_game_samples(proc.latency, proc.stages, *proc.stats);
  }
}

void FlowCorrelator::handle_network_failure(std::size_t index, const DivertError& error) {
  const bool expected = error.is_queue_drained();
  if (index == 0) {
    if (!expected) log::warn(kLogTarget, "NETWORK handle failed; rebuilding", {log::field("error", error.message())});
    current.reset();  // closes the handle without draining it
    disarm();
    if (capture_requests) (void)capture_requests->send(CaptureRequest{CaptureRequest::Kind::HandleFailed, {}});
    return;
  }
  if (index > draining.size()) return;
  if (!expected) log::debug(kLogTarget, "draining NETWORK handle failed", {log::field("error", error.message())});
  const auto it = draining.begin() + static_cast<std::ptrdiff_t>(index - 1);
  if (!current && draining.size() == 1 && !hold.records.empty()) {
    last_resort = std::move(*it);  // the only handle left to re-send held packets on
  }
  draining.erase(it);
}

}  // namespace tervik::intercept
