#include "supervision/probe_reply_task.hpp"

#include <variant>

#include "quic/datagram_receive.hpp"

namespace tervik::supervision {

boost::asio::awaitable<void> run_rpp_probe_task(LinkPtr link, std::shared_ptr<quic::OutstandingProbes> tracker,
                                                ProbeResultSink sink, std::uint32_t path_id) {
  Bytes buffer;
  for (;;) {
    auto received = co_await quic::receive_session_datagram(*link, buffer);
    if (!received) co_return;
    if (!std::holds_alternative<quic::ProbeReply>(received->message.message)) continue;
    const auto matched = quic::match_probe_reply(*tracker, received->message.message, received->received_at);
    if (!matched) continue;
    if (!sink(ProbeReplyResult{path_id, *matched})) co_return;
  }
}

}  // namespace tervik::supervision
