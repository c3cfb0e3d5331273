#include "intercept/windivert/windivert_inject.hpp"

#include "common/log.hpp"
#include "intercept/datapath_thread.hpp"
#include "intercept/ipv4_udp.hpp"
#include "intercept/log_target.hpp"
#include "intercept/reply_injection.hpp"

namespace tervik::intercept {

void flush_inject_batch(platform::DivertRawHandle handle, ByteSpan bytes, std::span<const DivertAddress> addresses,
                        std::vector<std::shared_ptr<FlowContext>>& contexts, DatapathShared& shared) {
  if (addresses.empty()) return;
  const auto r = send_batch_raw(handle, bytes, addresses);
  if (r) {
    for (const auto& c : contexts) bump(c->counters->replies_injected);
    bump(contexts.front()->counters->reply_batches);
  } else {
    debug_on_datapath("reply injection failed",
                      [&] { return std::vector<log::Field>{log::field("error", r.error().message())}; });
    bump(shared.counters.reinject_errors, addresses.size());
    for (const auto& c : contexts) bump(c->counters->reply_inject_errors);
  }
  contexts.clear();
}

namespace {

/// The record whose reverse datagram goes the command's way: a reply travels from the flow's destination back to
/// the game, a direct packet leaves as the game sent it.
EndpointRecord record_for(const InjectCommand& cmd) {
  const FlowKey& k = cmd.context->key;
  if (cmd.tag == InjectCommand::Tag::Reply) return {k.if_index, k.src_addr, k.src_port, k.dst_addr, k.dst_port};
  return {k.if_index, k.dst_addr, k.dst_port, k.src_addr, k.src_port};
}

DivertAddress address_for(const InjectCommand& cmd) {
  DivertAddress a;
  a.layer = static_cast<std::uint8_t>(platform::DivertLayer::Network);
  const bool loopback = cmd.context->dst_loopback;
  std::uint8_t flags = platform::kAddrIpChecksum | platform::kAddrUdpChecksum;
  if (cmd.tag == InjectCommand::Tag::Direct || loopback) flags |= platform::kAddrOutbound;
  if (loopback) flags |= platform::kAddrLoopback;
  a.flags = flags;
  a.if_idx = cmd.context->key.if_index;
  a.sub_if_idx = cmd.context->sink_value.load(std::memory_order_relaxed);
  return a;
}

}  // namespace

WindivertInjector::WindivertInjector(platform::DivertRawHandle handle, DatapathShared& shared)
    : handle_(handle), shared_(shared), buffer_(kInjectBufferBytes) {
  addresses_.reserve(kInjectBatchPackets);
  contexts_.reserve(kInjectBatchPackets);
}

void WindivertInjector::add(InjectCommand& cmd) {
  const ByteSpan payload = cmd.payload.span();
  if (payload.size() <= ipv4_udp_wire::kMaxPayload && used_ + payload.size() + ipv4_udp_wire::kHeaders > buffer_.size())
    flush();
  std::size_t built = 0;
  if (payload.size() <= ipv4_udp_wire::kMaxPayload) {
    if (const auto n = build_ipv4_udp(record_for(cmd), payload, MutableByteSpan(buffer_).subspan(used_))) built = *n;
  }
  if (built > 0) {
    used_ += built;
    addresses_.push_back(address_for(cmd));
    contexts_.push_back(std::move(cmd.context));
  } else {
    bump(cmd.context->counters->reply_inject_errors);
  }
  cmd.context.reset();
  cmd.payload.clear();  // a pooled buffer goes back now, not when the next command overwrites it
}

void WindivertInjector::flush() {
  flush_inject_batch(handle_, ByteSpan(buffer_.data(), used_), addresses_, contexts_, shared_);
  addresses_.clear();
  used_ = 0;
}

void windivert_inject_loop(std::shared_ptr<DivertHandle> handle, std::shared_ptr<ReplyChannel> channel,
                           std::shared_ptr<DatapathShared> shared) {
  auto registration = set_datapath_thread_priority("inject");
  {
    WindivertInjector injector(handle->raw(), *shared);
    run_injection_thread(*channel, injector);
  }
  (void)registration;
  handle.reset();
}

void windivert_inject_loop(DivertHandle handle, std::shared_ptr<ReplyChannel> channel,
                           std::shared_ptr<DatapathShared> shared) {
  windivert_inject_loop(std::make_shared<DivertHandle>(std::move(handle)), std::move(channel), std::move(shared));
}

}  // namespace tervik::intercept
