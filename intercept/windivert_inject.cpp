#include "intercept/windivert_inject.hpp"

#include "common/log.hpp"
#include "intercept/datapath_thread.hpp"
#include "intercept/ipv4_udp.hpp"
#include "intercept/log_target.hpp"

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

void windivert_inject_loop(DivertHandle handle, std::shared_ptr<ReplyChannel> channel,
                           std::shared_ptr<DatapathShared> shared) {
  auto registration = set_datapath_thread_priority("inject");
  Bytes buffer(kInjectBufferBytes);
  std::vector<DivertAddress> addresses;
  addresses.reserve(kInjectBatchPackets);
  std::vector<std::shared_ptr<FlowContext>> contexts;
  contexts.reserve(kInjectBatchPackets);
  std::size_t used = 0;
  auto flush = [&] {
    flush_inject_batch(handle.raw(), ByteSpan(buffer.data(), used), addresses, contexts, *shared);
    addresses.clear();
    used = 0;
  };

  InjectCommand cmd;
  bool running = true;
  while (running && channel->receive(cmd)) {
    for (;;) {
      if (cmd.tag == InjectCommand::Tag::Stop) {
        flush();
        running = false;
        break;
      }
      const ByteSpan payload = cmd.payload.span();
      const std::size_t need = payload.size() + ipv4_udp_wire::kHeaders;
      if (payload.size() > ipv4_udp_wire::kMaxPayload || used + need > buffer.size()) {
        if (!addresses.empty()) {
          flush();
          auto n = build_ipv4_udp(record_for(cmd), payload, buffer);
          if (n) {
            used = *n;
            addresses.push_back(address_for(cmd));
            contexts.push_back(cmd.context);
            flush();
          } else {
            bump(cmd.context->counters->reply_inject_errors);
          }
          cmd.context.reset();
          cmd.payload.clear();  // a pooled buffer goes back now, not when the next command overwrites it
          break;                // block for the next command
        }
        bump(cmd.context->counters->reply_inject_errors);
      } else {
        const auto n = build_ipv4_udp(record_for(cmd), payload, MutableByteSpan(buffer).subspan(used));
        used += *n;
        addresses.push_back(address_for(cmd));
        contexts.push_back(std::move(cmd.context));
      }
      cmd.context.reset();
      cmd.payload.clear();
      if (addresses.size() == kInjectBatchPackets) {
        flush();
        break;
      }
      if (!channel->try_receive(cmd)) {
        flush();
        break;
      }
    }
  }
  contexts.clear();
  (void)registration;
  handle.reset();
}

}  // namespace tervik::intercept
