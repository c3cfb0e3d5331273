#include "intercept/flow_sink.hpp"

namespace tervik::intercept {

std::size_t FlowKeyHash::operator()(const FlowKey& k) const noexcept {
  std::array<std::uint8_t, 16> b{};
  store_le32(b.data(), k.if_index);
  std::copy(k.src_addr.begin(), k.src_addr.end(), b.begin() + 4);
  store_le16(b.data() + 8, k.src_port);
  std::copy(k.dst_addr.begin(), k.dst_addr.end(), b.begin() + 10);
  store_le16(b.data() + 14, k.dst_port);
  return static_cast<std::size_t>(siphash13(key, b));
}

bool ReplyPath::queue(InjectCommand::Tag tag, ByteSpan payload) {
  if (payload.size() > channel_->max_payload()) {
    bump(context_->counters->reply_inject_errors);  // no datagram of this path can carry it
    return false;
  }
  // Once the datapath has stopped (its channel closed) nothing more is sent, as nothing more would be queued.
  if (const DirectInject inject = channel_->direct_inject())
    return !channel_->is_closed() && inject(tag, *context_, payload);
  // A large payload takes its pooled buffer before a slot is claimed; a failed send gives it back.
  ReplyPayload large;
  if (payload.size() > kInlineReplyPayload &&
      large.assign(payload, channel_->large_pool()) != ReplyPayload::Assigned::Ok) {
    bump(context_->counters->reply_queue_full);
    return false;
  }
  auto fill = [&](InjectCommand& cmd) {
    cmd.tag = tag;
    cmd.context = context_;
    if (large.borrowed()) {
      cmd.payload = std::move(large);
    } else {
      (void)cmd.payload.assign(payload, nullptr);
    }
  };
  const auto r =
      channel_->drained_by_this_thread() ? channel_->try_send_quietly_with(fill) : channel_->try_send_with(fill);
  if (r == platform::SendResult::Full) bump(context_->counters->reply_queue_full);
  return r == platform::SendResult::Sent;
}

std::optional<ProcessRouting> decided(ProcessClassification&& c) {
  if (std::holds_alternative<NotRouted>(c)) return ProcessRouting{NotRouted{}};
  if (std::holds_alternative<OwnProcess>(c)) return ProcessRouting{OwnProcess{}};
  if (auto* r = std::get_if<Routed>(&c)) return ProcessRouting{std::move(*r)};
  return std::nullopt;
}

}  // namespace tervik::intercept
