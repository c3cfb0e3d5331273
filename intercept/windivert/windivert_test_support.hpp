#pragma once
// Fakes of the seams the WinDivert datapath calls (process routing, flow sinks) and packet helpers, shared by its
// tests and its benchmark.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/bytes.hpp"
#include "intercept/flow_sink.hpp"
#include "platform/divert_address.hpp"

namespace tervik::intercept::testing {

/// What the fake sinks saw and how they answer.
struct SinkLog {
  std::mutex mu;
  std::vector<std::pair<FlowKey, Bytes>> routed;  // payloads taken, in order
  std::vector<FlowKey> opened, noted;
  std::vector<ReplyPath> reply_paths;  // one per opened sink
  std::atomic<bool> accept{true};
  std::atomic<bool> direct_after_decline{false};
  std::atomic<bool> open_sinks{true};
  std::atomic<int> sinks_alive{0};
  std::atomic<std::size_t> routed_count{0};
  /// Replies each sink gives, on its own reply path, for every datagram it takes.
  std::atomic<int> replies_per_packet{0};
  bool record_payloads = true;
};

class FakeSink final : public FlowSink {
 public:
  FakeSink(std::shared_ptr<SinkLog> log, FlowKey key, ReplyPath reply_path)
      : log_(std::move(log)), key_(key), reply_path_(std::move(reply_path)) {
    ++log_->sinks_alive;
  }
  ~FakeSink() override { --log_->sinks_alive; }
  bool route_flow_packet(ByteSpan payload) override {
    if (!log_->accept) return false;
    if (log_->record_payloads) {
      std::lock_guard lock(log_->mu);
      log_->routed.emplace_back(key_, Bytes(payload.begin(), payload.end()));
    }
    const int replies = log_->replies_per_packet;
    for (int i = 0; i < replies; ++i) (void)reply_path_.inject_reply(payload);
    log_->routed_count.fetch_add(1, std::memory_order_release);
    return true;
  }
  bool flow_is_direct() override { return log_->direct_after_decline; }

 private:
  std::shared_ptr<SinkLog> log_;
  FlowKey key_;
  ReplyPath reply_path_;
};

class FakeFactory final : public FlowSinkFactory {
 public:
  explicit FakeFactory(std::shared_ptr<SinkLog> log) : log_(std::move(log)) {}
  std::unique_ptr<FlowSink> open_flow_sink(const FlowKey& key, ReplyPath reply_path) override {
    std::lock_guard lock(log_->mu);
    log_->opened.push_back(key);
    log_->reply_paths.push_back(reply_path);
    if (!log_->open_sinks) return nullptr;
    return std::make_unique<FakeSink>(log_, key, std::move(reply_path));
  }
  void note_flow_destination(const FlowKey& key) override {
    std::lock_guard lock(log_->mu);
    log_->noted.push_back(key);
  }

 private:
  std::shared_ptr<SinkLog> log_;
};

/// Routes the listed game pids; the service's own pid is its own process. With `defer` set it answers
/// "pending" and routes only when the test calls decide().
class FakeRouter final : public ProcessRouter {
 public:
  FakeRouter(std::shared_ptr<SinkLog> log, std::vector<std::uint32_t> games, std::vector<std::uint16_t> bypass = {})
      : log_(std::move(log)), games_(std::move(games)), bypass_(std::move(bypass)) {}
  ProcessClassification classify_process(std::uint32_t pid,
                                         const std::shared_ptr<RoutingDecisionSink>& decisions) override {
    ++calls;
    if (defer) {
      std::lock_guard lock(mu_);
      deferred_.emplace_back(pid, decisions);
      return RoutingPending{};
    }
    return decide_now(pid);
  }
  /// Delivers the decision for every deferred classification of `pid`; false when a datapath refused it.
  bool decide(std::uint32_t pid) {
    std::lock_guard lock(mu_);
    bool all = true;
    for (auto& [p, sink] : deferred_) {
      if (p != pid) continue;
      auto d = decided(decide_now(pid));
      all = sink->deliver(pid, std::move(*d)) && all;
    }
    return all;
  }
  std::atomic<int> calls{0};
  std::atomic<bool> defer{false};

 private:
  ProcessClassification decide_now(std::uint32_t pid) {
    for (auto g : games_) {
      if (g == pid) return Routed{bypass_, std::make_unique<FakeFactory>(log_)};
    }
    return NotRouted{};
  }
  std::shared_ptr<SinkLog> log_;
  std::vector<std::uint32_t> games_;
  std::vector<std::uint16_t> bypass_;
  std::mutex mu_;
  std::vector<std::pair<std::uint32_t, std::shared_ptr<RoutingDecisionSink>>> deferred_;
};

/// An outbound IPv4/UDP packet (checksums left 0) from 10.0.0.2.
inline Bytes outbound_packet(std::uint16_t src_port, std::uint32_t dst, std::uint16_t dst_port, ByteSpan payload) {
  Bytes p(28 + payload.size(), 0);
  p[0] = 0x45;
  store_be16(&p[2], static_cast<std::uint16_t>(p.size()));
  p[8] = 64;
  p[9] = 17;
  store_be32(&p[12], 0x0A000002);
  store_be32(&p[16], dst);
  store_be16(&p[20], src_port);
  store_be16(&p[22], dst_port);
  store_be16(&p[24], static_cast<std::uint16_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

}  // namespace tervik::intercept::testing
