#include "supervision/prewarm_relays.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/task_group.hpp"
#include "quic/liveness.hpp"
#include "quic/session_datagram.hpp"

namespace tervik::supervision {

namespace asio = boost::asio;

namespace {

asio::ip::udp::endpoint to_endpoint(const SocketAddress& a) {
  if (a.family == SocketAddress::Family::v4) {
    return {asio::ip::address_v4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]}), a.port};
  }
  return {asio::ip::address_v6(a.ip, a.scope_id), a.port};
}

std::uint8_t role_code(control::PathRole role) {
  switch (role) {
    case control::PathRole::primary:
      return kRolePrimary;
    case control::PathRole::secondary:
      return kRoleSecondary;
    default:
      return kRoleStandby;
  }
}

/// What the reader task and the prober share. The prober alone waits on `arrived`; the reader only cancels it.
struct LinkState {
  explicit LinkState(LinkPtr l, const asio::any_io_executor& executor) : link(std::move(l)), arrived(executor) {}
  LinkPtr link;
  quic::OutstandingProbes probes;
  std::mutex mu;
  std::deque<PrewarmReply> replies;
  asio::steady_timer arrived;
};

asio::awaitable<void> read_replies(std::shared_ptr<LinkState> state) {
  Bytes buffer;
  for (;;) {
    const auto received = co_await state->link->connection->receive_datagram(buffer);
    if (!received) break;
    const MonoTime now = MonoClock::now();
    const auto decoded = quic::decode_session_datagram(buffer);
    if (!decoded) continue;
    const auto result = quic::match_probe_reply(state->probes, decoded->message, now);
    if (!result) continue;
    {
      std::lock_guard lock(state->mu);
      state->replies.push_back(PrewarmReply{result->rtt, result->reply_status});
    }
    state->arrived.cancel();
  }
  state->arrived.cancel();
}

/// Owns its reply reader: closing the link ends it, and dropping the link cancels it.
class QuicPrewarmLink final : public PrewarmLink {
 public:
  explicit QuicPrewarmLink(std::shared_ptr<LinkState> state) : state_(std::move(state)) {
    (void)reader_.spawn(state_->arrived.get_executor(), read_replies(state_));
  }
  ~QuicPrewarmLink() override { close(); }

  std::expected<bool, std::string> send_probe(std::uint32_t nonce, std::uint32_t sequence) override {
    auto sent = quic::send_liveness_probe(state_->probes, *state_->link, nonce, sequence, 0, 0, MonoClock::now());
    if (!sent) return std::unexpected(sent.error().text);
    return *sent;
  }

  asio::awaitable<std::optional<PrewarmReply>> next_reply(std::chrono::milliseconds within) override {
    if (auto r = take()) co_return r;
    if (closed_ || !quic::is_connection_open(*state_->link)) co_return std::nullopt;
    state_->arrived.expires_after(within);
    auto [ec] = co_await state_->arrived.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;  // cancelled: a reply arrived or the reader ended
    co_return take();
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    quic::close_relay_connection(*state_->link, "prewarm done");
  }

 private:
  std::optional<PrewarmReply> take() {
    std::lock_guard lock(state_->mu);
    if (state_->replies.empty()) return std::nullopt;
    const auto r = state_->replies.front();
    state_->replies.pop_front();
    return r;
  }
  std::shared_ptr<LinkState> state_;
  bool closed_ = false;
  TaskGroup reader_;
};

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<PrewarmLink>, std::string>> QuicPrewarmRelays::admit(
    const PathInterface& interface, const control::PathPlan& path) {
  const PathAdmission admission{path.ingress.relay_id, to_endpoint(path.ingress.endpoint), path.ingress.node_identity,
                                path.grant};
  auto link = co_await admit_relay_link(source_, interface, admission, role_code(path.role));
  if (!link) co_return std::unexpected(link.error().text());
  auto state = std::make_shared<LinkState>(*link, co_await asio::this_coro::executor);
  co_return std::make_unique<QuicPrewarmLink>(std::move(state));
}

}  // namespace tervik::supervision
