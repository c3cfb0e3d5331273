#pragma once
// hvz-inject: turns the replies and direct packets that flow sinks hand back into IPv4/UDP datagrams with valid
// checksums and injects them in batches of up to 64 on the datapath's send-only NETWORK handle.
#include <memory>
#include <span>
#include <vector>

#include "intercept/datapath_stats.hpp"
#include "intercept/divert_handle.hpp"
#include "intercept/flow_sink.hpp"
#include "intercept/ipv4_udp.hpp"

namespace tervik::intercept {

inline constexpr std::size_t kInjectBufferBytes = 102'400;
inline constexpr std::size_t kInjectBatchPackets = 64;
/// Replies up to the largest UDP payload; those above 1500 bytes are rare, so few may wait at once.
inline constexpr std::size_t kLargeReplyBuffers = 32;
inline constexpr ReplyLimits kWindivertReplyLimits{ipv4_udp_wire::kMaxPayload, kLargeReplyBuffers};
static_assert(ipv4_udp_wire::kMaxPayload + ipv4_udp_wire::kHeaders <= kInjectBufferBytes);

/// Sends one injection batch and counts it on each packet's game; the contexts are released either way.
void flush_inject_batch(platform::DivertRawHandle handle, ByteSpan bytes, std::span<const DivertAddress> addresses,
                        std::vector<std::shared_ptr<FlowContext>>& contexts, DatapathShared& shared);

/// Commands built into IPv4/UDP datagrams in one reusable buffer and sent 64 at most at a time on a send-only
/// NETWORK handle it borrows. One for hvz-inject and one for hvz-datapath's own replies.
class WindivertInjector {
 public:
  WindivertInjector(platform::DivertRawHandle handle, DatapathShared& shared);
  [[nodiscard]] bool full() const noexcept { return addresses_.size() >= kInjectBatchPackets; }
  /// Adds a Reply (to the game, from the flow's destination) or a Direct packet (as the game sent it). One that
  /// does not fit behind those added goes alone after flushing them; one above the largest UDP payload is
  /// dropped and counted in `reply_inject_errors`.
  void add(InjectCommand& cmd);
  void flush();

 private:
  platform::DivertRawHandle handle_;
  DatapathShared& shared_;
  Bytes buffer_;
  std::size_t used_ = 0;
  std::vector<DivertAddress> addresses_;
  std::vector<std::shared_ptr<FlowContext>> contexts_;
};

/// Body of hvz-inject: runs until it takes `Stop` or the channel is closed and empty, then closes the handle (or,
/// shared, lets go of it).
void windivert_inject_loop(std::shared_ptr<DivertHandle> handle, std::shared_ptr<ReplyChannel> channel,
                           std::shared_ptr<DatapathShared> shared);
void windivert_inject_loop(DivertHandle handle, std::shared_ptr<ReplyChannel> channel,
                           std::shared_ptr<DatapathShared> shared);

}  // namespace tervik::intercept
