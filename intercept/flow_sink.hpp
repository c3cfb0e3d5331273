#pragma once
// What a datapath shares with the flow sinks of session supervision: the identity of a game flow, the
// per-flow context, the sink's way back to the injection thread, and the sink and factory interfaces the
// datapath calls on its own thread (never blocking).
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/siphash.hpp"
#include "intercept/datapath_stats.hpp"
#include "intercept/reply_payload.hpp"
#include "platform/thread_channel.hpp"

namespace tervik::intercept {

using Ipv4Bytes = std::array<std::uint8_t, 4>;  // network order, first octet first

/// The 16-byte identity of a game flow; ports in host order.
struct FlowKey {
  std::uint32_t if_index = 0;
  Ipv4Bytes src_addr{};
  std::uint16_t src_port = 0;
  Ipv4Bytes dst_addr{};
  std::uint16_t dst_port = 0;
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

/// Keyed hash of a FlowKey; each flow table draws its own keys.
struct FlowKeyHash {
  SipKey key{};
  [[nodiscard]] std::size_t operator()(const FlowKey& k) const noexcept;
};

/// Per-flow record shared by the datapath and the flow's sink.
struct FlowContext {
  FlowContext(std::shared_ptr<GameCounters> counters_, const FlowKey& key_, std::uint32_t value, bool loopback)
      : counters(std::move(counters_)), key(key_), sink_value(value), dst_loopback(loopback) {}
  std::shared_ptr<GameCounters> counters;
  FlowKey key;
  /// Belongs to the sink side; starts at 0 on the callout-driver path.
  std::atomic<std::uint32_t> sink_value;
  /// True when the destination's first octet is 127.
  bool dst_loopback;
};

/// One command to the injection thread.
struct InjectCommand {
  enum class Tag : std::uint8_t { Reply = 0, Direct = 1, Stop = 2 };
  Tag tag = Tag::Stop;
  std::shared_ptr<FlowContext> context;
  ReplyPayload payload;
};

inline constexpr std::size_t kReplyChannelCapacity = 4096;

/// Sends one reply or direct packet of a flow at once, on the calling thread, counting it in the flow's counters;
/// false when it failed. For a backend whose injection is one datagram send per packet: it needs no thread to
/// gather them, so a reply from the relay reaches the game without waking one. Never blocks.
using DirectInject = bool (*)(InjectCommand::Tag tag, const FlowContext& context, ByteSpan payload);

/// The largest payload an injection thread can send, and how many payloads above 1500 bytes may wait in its
/// channel at once (each holds a pooled buffer of `max_payload` bytes).
struct ReplyLimits {
  std::size_t max_payload = kInlineReplyPayload;
  std::size_t large_buffers = 0;
};

namespace detail {
struct ReplyPoolHolder {
  explicit ReplyPoolHolder(const ReplyLimits& limits)
      : pool(limits.max_payload > kInlineReplyPayload ? limits.large_buffers : 0, limits.max_payload) {}
  LargePayloadPool pool;
};
}  // namespace detail

/// The channel to one injection thread. The pool is the first base, so it outlives the queued commands that
/// borrow from it.
class ReplyChannel : private detail::ReplyPoolHolder, public platform::BoundedChannel<InjectCommand> {
 public:
  explicit ReplyChannel(std::size_t capacity, ReplyLimits limits = {})
      : detail::ReplyPoolHolder(limits),
        platform::BoundedChannel<InjectCommand>(capacity),
        max_payload_(limits.max_payload) {}
  [[nodiscard]] std::size_t max_payload() const noexcept { return max_payload_; }
  /// From now on replies and direct packets are sent by `inject` on the thread that gives them, not queued. Set
  /// before the channel is handed to any ReplyPath.
  void inject_directly(DirectInject inject) noexcept { direct_ = inject; }
  [[nodiscard]] DirectInject direct_inject() const noexcept { return direct_; }
  /// The pool of buffers for payloads above 1500 bytes; null when the channel takes none.
  [[nodiscard]] LargePayloadPool* large_pool() noexcept { return pool.buffers() != 0 ? &pool : nullptr; }

  /// Makes the calling thread this channel's drainer while it lives: commands that thread queues wake no
  /// injection thread, because the thread takes them out itself (try_receive until it fails) before it next
  /// waits. A datapath answering within its own batch saves the hop and the wake-up that way. Scopes nest.
  class DrainingScope {
   public:
    explicit DrainingScope(const ReplyChannel& channel) noexcept : previous_(drainer_) { drainer_ = &channel; }
    ~DrainingScope() { drainer_ = previous_; }
    DrainingScope(const DrainingScope&) = delete;
    DrainingScope& operator=(const DrainingScope&) = delete;

   private:
    const ReplyChannel* previous_;
  };
  /// True on a thread inside a DrainingScope of this channel.
  [[nodiscard]] bool drained_by_this_thread() const noexcept { return drainer_ == this; }

 private:
  static inline thread_local const ReplyChannel* drainer_ = nullptr;
  std::size_t max_payload_;
  DirectInject direct_ = nullptr;
};

/// The sink's way back: queues replies (inbound to the game) and direct packets (outbound as captured), or sends
/// them at once where the channel injects directly. Never blocks: a full channel, or no free buffer for a payload above
/// 1500 bytes, drops the command and counts `reply_queue_full`; a payload above the channel's largest is dropped and
/// counted in `reply_inject_errors`; a closed channel drops it.
class ReplyPath {
 public:
  ReplyPath(std::shared_ptr<ReplyChannel> channel, std::shared_ptr<FlowContext> context)
      : channel_(std::move(channel)), context_(std::move(context)) {}
  bool inject_reply(ByteSpan payload) { return queue(InjectCommand::Tag::Reply, payload); }
  bool inject_direct(ByteSpan payload) { return queue(InjectCommand::Tag::Direct, payload); }
  [[nodiscard]] const std::shared_ptr<FlowContext>& context() const noexcept { return context_; }

 private:
  bool queue(InjectCommand::Tag tag, ByteSpan payload);
  std::shared_ptr<ReplyChannel> channel_;
  std::shared_ptr<FlowContext> context_;
};

/// Per-flow sink of session supervision.
class FlowSink {
 public:
  virtual ~FlowSink() = default;
  /// True when the sink took the datagram (borrowed for the call).
  [[nodiscard]] virtual bool route_flow_packet(ByteSpan payload) = 0;
  /// Asked only after a decline: true means the flow passes through from now on.
  [[nodiscard]] virtual bool flow_is_direct() = 0;
};

/// Per-process factory of flow sinks.
class FlowSinkFactory {
 public:
  virtual ~FlowSinkFactory() = default;
  /// The sink for a new flow, or none (the flow passes through).
  [[nodiscard]] virtual std::unique_ptr<FlowSink> open_flow_sink(const FlowKey& key, ReplyPath reply_path) = 0;
  /// Tells the game's session that a flow to this destination exists.
  virtual void note_flow_destination(const FlowKey& key) = 0;
};

/// The routing decision for one process.
struct NotRouted {};
struct OwnProcess {};
struct Routed {
  std::vector<std::uint16_t> bypass_ports;
  std::unique_ptr<FlowSinkFactory> flow_sink_factory;
};
using ProcessRouting = std::variant<NotRouted, OwnProcess, Routed>;

/// The decision is being made elsewhere (it may query the process, probe routes or start a session); it arrives
/// later through the datapath's decision sink. Until then the process's packets pass through.
struct RoutingPending {};
using ProcessClassification = std::variant<NotRouted, OwnProcess, Routed, RoutingPending>;

/// A datapath's way in for decisions made later: a channel its own thread drains. Never blocks.
class RoutingDecisionSink {
 public:
  virtual ~RoutingDecisionSink() = default;
  /// False when the datapath has stopped (the decision is dropped).
  virtual bool deliver(std::uint32_t pid, ProcessRouting routing) = 0;
};

/// Decides whether a process is a game to route (game-process routing implements it over the capture
/// registry). Called by datapath threads with their process table locked, so it never blocks: what it cannot
/// decide at once it answers RoutingPending, and delivers the decision to `decisions` (which it may keep) later.
class ProcessRouter {
 public:
  virtual ~ProcessRouter() = default;
  [[nodiscard]] virtual ProcessClassification classify_process(
      std::uint32_t pid, const std::shared_ptr<RoutingDecisionSink>& decisions) = 0;
  /// Whether `pid`'s executable is one a registered game's rules name: asked about a process that has just
  /// started, before it opens a socket, so that its capture can be in place before its first datagram. May wait
  /// briefly for the registry; never called on a packet thread. False when it cannot tell.
  [[nodiscard]] virtual bool names_game_image(std::uint32_t pid) {
    (void)pid;
    return false;
  }
  /// False only for a process that classify_process would never route, whatever it sends: the capture then need
  /// not learn which sockets it holds. Asked of every process of the namespace when the capture looks for the
  /// owners of new sockets, never on a packet thread. True when it cannot tell.
  [[nodiscard]] virtual bool may_route(std::uint32_t pid) {
    (void)pid;
    return true;
  }
  /// Changes whenever may_route may answer otherwise for a process that has not changed (games added or removed).
  [[nodiscard]] virtual std::uint64_t rules_generation() { return 0; }
};

/// The decision of a classification that decided at once; nothing for RoutingPending.
[[nodiscard]] std::optional<ProcessRouting> decided(ProcessClassification&& c);

}  // namespace tervik::intercept
