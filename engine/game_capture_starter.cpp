#include "engine/game_capture_starter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "common/log.hpp"
#include "common/thread_name.hpp"

namespace tervik::engine {
namespace asio = boost::asio;

namespace {

class NoCapture final : public GameCaptureHandle {};

// The capture's receiving thread hands each game datagram to the session's sender itself.
class SenderHandler final : public intercept::GameDatagramHandler {
 public:
  explicit SenderHandler(std::shared_ptr<SessionSender> sender) : sender_(std::move(sender)) {}
  bool take_game_datagram(ByteSpan datagram) override { return sender_->send(datagram); }

 private:
  std::shared_ptr<SessionSender> sender_;
};

class BridgedCapture final : public GameCaptureHandle {
 public:
  BridgedCapture(std::unique_ptr<intercept::GameCaptureGuard> guard,
                 std::shared_ptr<intercept::GameDatagramChannel> from_game, std::shared_ptr<SessionSender> to_session,
                 std::shared_ptr<DatagramChannel> from_loop)
      : guard_(std::move(guard)), from_game_(std::move(from_game)), from_loop_(std::move(from_loop)) {
    // A capture that can hand its datagrams over itself does from here on; the bridge carries what it queued
    // before, and every datagram of one that cannot.
    (void)guard_->hand_directly(std::make_shared<SenderHandler>(to_session));
    injects_directly_ = guard_->injects_directly();
    outbound_thread_ = start_named_thread(
        "hvz-game-bridge", [from = from_game_, to = std::move(to_session)] { bridge_game_datagrams(*from, *to); });
  }
  [[nodiscard]] bool injects_directly() const noexcept override { return injects_directly_; }
  bool inject_reply(ByteSpan reply) override { return guard_->inject_reply(reply); }
  ~BridgedCapture() override {
    guard_.reset();       // capture threads stopped and joined
    from_game_->close();  // ends the outbound bridge
    from_loop_->close();  // ends the reply bridge
    outbound_thread_.join();
  }

 private:
  std::unique_ptr<intercept::GameCaptureGuard> guard_;
  std::shared_ptr<intercept::GameDatagramChannel> from_game_;
  std::shared_ptr<DatagramChannel> from_loop_;
  bool injects_directly_ = false;
  std::thread outbound_thread_;
};

}  // namespace

void bridge_game_datagrams(intercept::GameDatagramChannel& from, SessionSender& to) {
  // The capture's buffer stays on this side of the bridge (sealed from, or copied into a pooled buffer), and
  // goes back into the capture channel's ring with the next receive.
  Bytes d;
  while (from.receive(d)) {
    // Refused when the loop's queue is full or closed: the datagram is lost, as a full queue drops.
    (void)to.send(d);
  }
}

asio::awaitable<void> bridge_replies(std::shared_ptr<DatagramChannel> from_loop,
                                     std::shared_ptr<intercept::GameDatagramChannel> to_injection) {
  // Written into the channel's own slot, whose buffer injection left there when it took the slot's last one.
  auto inject = [&](const PooledDatagram& d) {
    return to_injection->try_send_with([&](Bytes& slot) { slot.assign(d.data(), d.data() + d.size()); }) !=
           platform::SendResult::Closed;
  };
  for (;;) {
    auto [ec, d] = co_await from_loop->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !inject(d)) co_return;
    // What else the loop queued meanwhile is taken without suspending: one wake-up of this task per burst.
    bool open = true;
    for (int i = 0; i < 64 && open; ++i) {
      bool got = false;
      from_loop->try_receive([&](boost::system::error_code e, PooledDatagram next) {
        if (e) return;
        got = true;
        open = inject(next);
      });
      if (!got) break;
    }
    if (!open) co_return;
  }
}

intercept::GameServerAddress game_server_address(const std::optional<SocketAddress>& a) {
  if (!a) return std::monostate{};
  if (a->is_v4()) {
    intercept::Ipv4Endpoint e;
    e.addr = a->v4_octets();
    e.port = a->port;
    return e;
  }
  intercept::Ipv6Endpoint e;
  e.addr = a->ip;
  e.port = a->port;
  return e;
}

GameCaptureOp backend_game_capture_op() {
  return [](intercept::InterceptionBackend& backend, std::uint32_t pid, const intercept::GameServerAddress& server,
            std::optional<std::uint16_t> local_port, std::shared_ptr<intercept::GameDatagramChannel> outbound,
            std::span<const std::uint16_t> excluded) {
    return backend.start_game_capture_op(pid, server, local_port, std::move(outbound), excluded);
  };
}

GameCaptureStarter bridged_game_capture(asio::any_io_executor executor, GameCaptureOp op) {
  return [executor, op = std::move(op)](
             intercept::InterceptionBackend& backend,
             GameCaptureRequest req) -> std::expected<std::unique_ptr<GameCaptureHandle>, intercept::InterceptError> {
    auto from_game = std::make_shared<intercept::GameDatagramChannel>(kDatagramChannelCapacity);
    auto started =
        op(backend, req.pid, game_server_address(req.game_addr), req.game_local_port, from_game, req.capture_ports);
    if (!started) return std::unexpected(started.error());
    started->guard->on_hold_lost([cid = req.cid, pid = req.pid, told = req.hold_lost](const std::string& why) {
      // The session's event first: whoever reads the warning finds the event already listed.
      if (told) told(why);
      log::warn(kEngineLogTarget, "game capture lost part of its hold on the game; its new sockets leave directly",
                {log::field("cid", cid), log::field("pid", pid), log::field("reason", why)});
    });
    // Built before the bridge is spawned: when the group refuses the bridge, dropping it stops the capture.
    auto capture =
        std::make_unique<BridgedCapture>(std::move(started->guard), std::move(from_game), req.sender, req.inbound);
    // On a strand of its own that allocates nothing per datagram (the group keeps a strand it is given).
    if (started->replies &&
        !req.tasks->spawn(make_session_strand(executor), bridge_replies(req.inbound, started->replies))) {
      return std::unexpected(intercept::InterceptError::io("the service is stopping"));
    }
    return capture;
  };
}

GameCaptureStarter unavailable_game_capture() {
  return
      [](intercept::InterceptionBackend&,
         GameCaptureRequest request) -> std::expected<std::unique_ptr<GameCaptureHandle>, intercept::InterceptError> {
        log::warn(kEngineLogTarget, "per-game capture unavailable in this build; the session carries no game traffic",
                  {log::field("pid", request.pid)});
        return std::make_unique<NoCapture>();
      };
}

}  // namespace tervik::engine
