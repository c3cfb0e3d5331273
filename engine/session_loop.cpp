#include "engine/session_loop.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

#include "common/deadline.hpp"
#include "common/log.hpp"
#include "common/wakeup.hpp"
#include "common/with_deadline.hpp"

namespace tervik::engine {
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Takes a queued game datagram without suspending; false when none is queued.
bool try_take(DatagramChannel& channel, PooledDatagram& out) {
  bool got = false;
  channel.try_receive([&](boost::system::error_code e, PooledDatagram b) {
    if (!e) {
      out = std::move(b);
      got = true;
    }
  });
  return got;
}

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string cid_text(std::uint64_t cid) {
  return fmt::format("{:016x}", cid);
}

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<void> SessionStopSignal::wait() {
  while (!raised()) {
    auto [ec] = co_await wake_.async_receive(kTuple);
    if (ec && !raised()) co_return;  // cancelled or closed
  }
}

class SessionLoop : public std::enable_shared_from_this<SessionLoop> {
 public:
  SessionLoop(asio::any_io_executor strand, SessionLoopParams params)
      : strand_(strand),
        p_(std::move(params)),
        cid_(cid_text(p_.block->connection_id)),
        has_mp_(p_.block->stats.with_multipath([](multipath::MultipathState&) {})) {
    if (!p_.sender) {
      p_.sender =
          std::make_shared<SessionSender>(p_.outbound, p_.pool, p_.block, std::nullopt, p_.crypto.connection_id,
                                          p_.crypto.key_epoch, p_.crypto.send_counter, p_.game_addr_unknown, p_.clock);
    }
    for (auto& b : path_buf_) b.assign(kReceiveBuffer, 0);
    fallback_buf_.assign(kReceiveBuffer, 0);
    seal_buf_.assign(kReceiveBuffer + crypto::wire::kOverhead, 0);
  }

  ~SessionLoop() { p_.sender->take_back(); }

  asio::awaitable<void> run();
  /// Lets the branches go without waiting and releases everything the loop owns. Idempotent; on the strand.
  void close();

 private:
  enum class End : std::uint8_t { None, Stop, RelayClosed, RelayLost };

  // Branches.
  asio::awaitable<void> stop_branch();
  asio::awaitable<void> outbound_branch();
  asio::awaitable<void> migration_branch();
  asio::awaitable<void> fallback_branch();
  asio::awaitable<void> udp_branch(std::uint16_t path);
  asio::awaitable<void> probe_branch();
  asio::awaitable<void> keepalive_branch();

  // Per-frame work.
  asio::awaitable<bool> handle_tunnel_recv(std::uint16_t path, MutableByteSpan datagram);
  asio::awaitable<bool> handle_tunnel_send(std::uint16_t path, ByteSpan frame);
  asio::awaitable<bool> send_sealed_frame(std::uint16_t path, std::expected<Bytes, crypto::CryptoError> sealed);
  asio::awaitable<void> forward_game_datagram(ByteSpan datagram);
  void drop_inbound(std::string_view reason);
  void run_probe_tick(MonoTime now);
  asio::awaitable<void> fallback_test();
  asio::awaitable<void> relay_silence_test();
  /// Puts the new keying in place of the old: sockets, keys of the loop and of the sender, path states.
  void take_rekey(SessionRekey rekey);
  asio::awaitable<void> keepalive();
  asio::awaitable<void> migrate(MigrationCommand cmd);
  asio::awaitable<std::size_t> drain();
  void log_change(const multipath::PathSwitch& change);
  void end(End why) {
    if (end_ == End::None) end_ = why;
    ended_.notify();
  }
  void spawn(asio::awaitable<void> branch);
  void release();
  /// Lends the paths' sockets to the sender again, or leaves them with the loop while a fallback carries the
  /// session or the loop is ending. Before a socket is closed or replaced the loan is ended.
  void relend();
  /// The session's crypto state with the next frame counter of the session: every frame the loop seals
  /// takes its counter through here.
  crypto::TunnelCryptoState& sealer() {
    p_.crypto.send_counter = p_.sender->next_counter();
    return p_.crypto;
  }
  [[nodiscard]] MonoTime now() const { return p_.clock->mono_now(); }
  /// Waits until `condition()` holds, looking again after each notification of `wakeup`; false when the
  /// branch is cancelled first. Every wake-up is counted in the block.
  template <class Condition>
  asio::awaitable<bool> park_until(Wakeup& wakeup, Condition condition);

  asio::any_io_executor strand_;
  SessionLoopParams p_;
  std::string cid_;
  // Whether the session has multipath state, fixed when the session is made. Without it the packet path
  // takes no lock at all.
  const bool has_mp_;
  End end_ = End::None;
  // Each signal is notified by what changes its waiters' condition; waiting never notifies anything.
  Wakeup ended_;           // end_ was set
  Wakeup udp_changed_;     // a fallback ended or a path got a new socket
  Wakeup fallback_ready_;  // a fallback was opened
  Wakeup fallback_idle_;   // the fallback stream's writer finished
  bool fallback_busy_ = false;
  bool rehandshaking_ = false;
  // The fallback test's log: whether UDP was already found down, when that was last said and the attempts since.
  bool fallback_wanted_ = false;
  MonoTime fallback_said_at_{};
  std::uint64_t fallback_attempts_ = 0;
  bool released_ = false;
  MonoTime keepalive_deadline_{};
  MonoTime last_heard_{};  // the last frame from the relay that authenticated
  TaskGroup branches_;     // every branch, on strand_
  std::array<Bytes, 2> path_buf_;
  Bytes fallback_buf_;
  Bytes seal_buf_;
};

template <class Condition>
asio::awaitable<bool> SessionLoop::park_until(Wakeup& wakeup, Condition condition) {
  for (;;) {
    const std::uint64_t seen = wakeup.count();
    if (condition()) co_return true;
    if (!co_await wakeup.wait(seen)) co_return false;
    p_.block->loop_wakeups.fetch_add(1, std::memory_order_relaxed);
  }
}

void SessionLoop::spawn(asio::awaitable<void> branch) {
  // A branch is a member coroutine: it keeps the loop alive until it has ended.
  (void)branches_.spawn(strand_, [self = shared_from_this(), b = std::move(branch)]() mutable -> asio::awaitable<void> {
    co_await std::move(b);
  });
}

void SessionLoop::close() {
  branches_.abandon();
  release();
}

void SessionLoop::relend() {
  p_.sender->take_back();
  if (released_ || end_ != End::None || rehandshaking_ || p_.hold_outbound_for_test || p_.fallback.active()) return;
  p_.sender->lend({p_.paths[0] ? p_.paths[0]->native_handle() : -1, p_.paths[1] ? p_.paths[1]->native_handle() : -1});
}

void SessionLoop::release() {
  released_ = true;        // a branch that outlives an abort lends nothing again
  p_.sender->take_back();  // before any socket is closed
  p_.capture.reset();
  p_.block->set_state(kStateClosed);
  p_.outbound->close();
  if (p_.fallback.websocket) p_.fallback.websocket->close();
  if (p_.fallback.masque) p_.fallback.masque->close();
  for (auto& s : p_.paths) {
    if (s) {
      boost::system::error_code ignored;
      s->close(ignored);
    }
  }
}

asio::awaitable<void> SessionLoop::run() {
  auto self = shared_from_this();
  keepalive_deadline_ = deadline_after(now(), p_.keepalive_interval);
  last_heard_ = now();
  relend();
  spawn(stop_branch());
  spawn(outbound_branch());
  spawn(migration_branch());
  spawn(fallback_branch());
  spawn(udp_branch(0));
  spawn(udp_branch(1));
  if (has_mp_) spawn(probe_branch());
  spawn(keepalive_branch());

  bool aborted = false;
  try {
    aborted = !co_await park_until(ended_, [this] { return end_ != End::None; });
  } catch (...) {
    aborted = true;  // the stop gave up waiting and cancelled the loop
  }
  // From here on the game's datagrams queue: the drain sends them, then Close, and nothing after it.
  p_.sender->take_back();
  p_.stop->receiver_alive.store(false, std::memory_order_release);

  if (!aborted) {
    try {
      co_await branches_.stop();
      if (co_await cancelled()) {
        // Cancelled while the branches were ending: nothing is drained.
        aborted = true;
      } else if (end_ == End::RelayLost) {
        // Nothing was heard and a new handshake failed: there is nobody to drain to or say Close to.
      } else if (end_ == End::Stop) {
        const std::size_t flushed = co_await drain();
        log::debug(kEngineLogTarget, "session drained, CLOSE sent",
                   {log::field("cid", cid_), log::field("flushed", flushed)});
      } else {
        log::info(kEngineLogTarget, "relay closed the session", {log::field("cid", cid_)});
      }
    } catch (...) {
      // Cancelled in the middle of the drain: what is owned is released below all the same.
    }
  }
  // An abort lets a branch stuck in an operation that ignores cancellation go; closing its socket ends it.
  if (aborted) branches_.abandon();
  release();
}

asio::awaitable<void> SessionLoop::stop_branch() {
  if (p_.ignore_stop_for_test) {
    co_await park_until(ended_, [] { return false; });  // until cancelled
    co_return;
  }
  co_await p_.stop->wait();
  if (p_.stop->raised()) end(End::Stop);
}

asio::awaitable<void> SessionLoop::outbound_branch() {
  if (p_.hold_outbound_for_test) {
    co_await park_until(ended_, [] { return false; });  // until cancelled
    co_return;
  }
  for (;;) {
    auto [ec, datagram] = co_await p_.outbound->async_receive(kTuple);
    if (ec) co_return;  // closed or cancelled
    co_await forward_game_datagram(datagram.bytes());
    // Take what else is queued without suspending; keeps a burst to one wake-up.
    PooledDatagram next;
    for (int i = 0; i < 64 && try_take(*p_.outbound, next); ++i) co_await forward_game_datagram(next.bytes());
    keepalive_deadline_ = deadline_after(now(), p_.keepalive_interval);
  }
}

asio::awaitable<void> SessionLoop::migration_branch() {
  if (!p_.migrations) co_return;
  for (;;) {
    auto [ec, cmd] = co_await p_.migrations->async_receive(kTuple);
    if (ec) co_return;
    co_await migrate(std::move(cmd));
  }
}

asio::awaitable<void> SessionLoop::fallback_branch() {
  for (;;) {
    if (!co_await park_until(fallback_ready_, [this] { return p_.fallback.active(); })) co_return;
    std::size_t n = 0;
    bool ended = false;
    if (p_.fallback.websocket) {
      n = co_await p_.fallback.websocket->receive(fallback_buf_);
      ended = n == 0 && p_.fallback.websocket->ended();
    } else {
      auto got = co_await p_.fallback.masque->receive(fallback_buf_);
      if (got) n = *got;
      ended = p_.fallback.masque->ended();
    }
    if (co_await cancelled()) co_return;
    if (n > 0) {
      if (co_await handle_tunnel_recv(0, MutableByteSpan(fallback_buf_.data(), n))) {
        end(End::RelayClosed);
        co_return;
      }
    }
    if (ended) {
      // The stream is gone: go back to UDP rather than stop receiving. The next probe ticks may open a
      // fallback again if UDP still times out.
      // The state changes before it is announced, so whoever reads the log finds it.
      const std::string label(p_.fallback.label());
      bump(p_.block->stats.fallback_ends);
      if (p_.fallback.websocket) p_.fallback.websocket->close();
      if (p_.fallback.masque) p_.fallback.masque->close();
      p_.fallback.websocket.reset();
      p_.fallback.masque.reset();
      p_.block->stats.set_transport_label("udp");
      relend();
      udp_changed_.notify();
      log::warn(kEngineLogTarget, "fallback transport ended; resuming UDP receive",
                {log::field("cid", cid_), log::field("transport", label)});
    }
  }
}

asio::awaitable<void> SessionLoop::udp_branch(std::uint16_t path) {
  auto& buf = path_buf_[path];
  for (;;) {
    if (!co_await park_until(udp_changed_, [&] { return p_.paths[path] && !p_.fallback.active(); })) co_return;
    udp::socket& sock = *p_.paths[path];
    auto [ec, n] = co_await sock.async_receive(asio::buffer(buf), kTuple);
    if (co_await cancelled()) co_return;
    if (ec) {
      if (ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor) {
        log::debug(kEngineLogTarget, "tunnel recv error",
                   {log::field("cid", cid_), log::field("path_id", path), log::field("error", ec.message())});
      }
      continue;  // the socket was replaced or closed: the loop above picks up the new slot
    }
    if (p_.fallback.active()) continue;  // UDP is not read while a fallback carries the session
    // The next receive reads a datagram already queued at once, before waiting: a read here to see whether one
    // waits would find the socket empty after almost every datagram a game sends, one system call each.
    if (co_await handle_tunnel_recv(path, MutableByteSpan(buf.data(), n))) {
      end(End::RelayClosed);
      co_return;
    }
  }
}

asio::awaitable<void> SessionLoop::probe_branch() {
  const auto interval = std::max<std::chrono::nanoseconds>(p_.probe_interval, std::chrono::milliseconds(1));
  asio::steady_timer timer(strand_);
  for (;;) {
    // A late tick is not repeated: the next one follows a full period after it.
    timer.expires_after(interval);
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec || co_await cancelled()) co_return;
    run_probe_tick(now());
    co_await fallback_test();
    co_await relay_silence_test();
    if (end_ != End::None) co_return;
  }
}

asio::awaitable<void> SessionLoop::keepalive_branch() {
  asio::steady_timer timer(strand_);
  for (;;) {
    // The timer waits the time left by the loop's clock, so the rule below and the wait agree.
    timer.expires_after(keepalive_deadline_ - now());
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec || co_await cancelled()) co_return;
    // Game datagrams the capture's thread sent itself count as traffic too.
    keepalive_deadline_ =
        std::max(keepalive_deadline_, deadline_after(p_.sender->last_direct_send(), p_.keepalive_interval));
    if (now() < keepalive_deadline_) continue;  // game traffic pushed the deadline
    co_await keepalive();
    keepalive_deadline_ = deadline_after(now(), p_.keepalive_interval);
  }
}

void SessionLoop::drop_inbound(std::string_view reason) {
  bump(p_.block->stats.rx_dropped);
  if (log::enabled(log::Level::trace, kEngineLogTarget)) {
    log::trace(kEngineLogTarget, "inbound datagram dropped", {log::field("cid", cid_), log::field("reason", reason)});
  }
}

void SessionLoop::log_change(const multipath::PathSwitch& change) {
  if (change.mode) {
    log::info(kEngineLogTarget, "path redundancy mode changed",
              {log::field("cid", cid_), log::field("from", to_text(change.mode->from)),
               log::field("to", to_text(change.mode->to)),
               log::field("reason", change.mode->cause == multipath::InhibitCause::None
                                        ? std::string_view("none")
                                        : to_text(static_cast<domain::InhibitReason>(change.mode->cause)))});
  }
  if (change.active) {
    log::info(kEngineLogTarget, "active path changed",
              {log::field("cid", cid_), log::field("from", change.active->from), log::field("to", change.active->to),
               log::field("failover", change.active->failover)});
  }
}

asio::awaitable<bool> SessionLoop::handle_tunnel_recv(std::uint16_t c, MutableByteSpan datagram) {
  auto& st = p_.block->stats;
  auto& crypto = p_.crypto;
  const std::size_t n = datagram.size();
  bump(st.rx_wire_bytes, n);
  if (n <= crypto::wire::kOuterHeader - 1) {
    drop_inbound("malformed outer header");
    co_return false;
  }
  if (load_be64(datagram.data() + crypto::wire::kConnectionIdOffset) != crypto.connection_id) {
    drop_inbound("foreign connection id");
    co_return false;
  }
  if (datagram[crypto::wire::kKeyEpochOffset] != crypto.key_epoch) {
    drop_inbound("unexpected key epoch");
    co_return false;
  }
  const std::uint64_t counter = load_be64(datagram.data() + crypto::wire::kCounterOffset);
  if (crypto.replay.initialized() && counter <= crypto.replay.max_seen()) {
    if (crypto.replay.max_seen() - counter >= crypto::wire::kReplaySpan) {
      drop_inbound("packet counter behind window");
      co_return false;
    }
    if (!crypto.replay.check(counter)) {
      bump(st.rx_duplicates);
      if (c < 2 && has_mp_) bump(st.pending_paths[c].rx_duplicates);
      drop_inbound("duplicate (CID, packet counter)");
      co_return false;
    }
  }
  auto opened = crypto::open_frame_in_place(crypto, datagram);
  if (!opened) {
    if (log::enabled(log::Level::trace, kEngineLogTarget)) {
      log::trace(kEngineLogTarget, "inbound frame rejected",
                 {log::field("cid", cid_), log::field("counter", counter),
                  log::field("error", crypto::to_string(opened.error()))});
    }
    drop_inbound("authentication / replay check failed");
    co_return false;
  }
  last_heard_ = now();
  if (c < 2 && has_mp_) bump(st.pending_paths[c].rx_first);
  const auto& f = *opened;
  switch (f.kind) {
    case static_cast<std::uint8_t>(crypto::TunnelFrameKind::Data): {
      bump(st.rx_packets);
      bump(st.rx_bytes, f.payload.size());
      st.record_arrival(now());
      // A capture that injects on the caller's thread sends it to the game from here, out of the receive buffer:
      // the reply wakes no other thread.
      if (p_.capture && p_.capture->injects_directly()) {
        if (!p_.capture->inject_reply(f.payload)) bump(st.delivery_dropped);
        break;
      }
      // Handed on in a pooled buffer: the receive buffer is the next datagram's.
      auto payload = p_.pool ? p_.pool->copy_of(f.payload) : PooledDatagram(Bytes(f.payload.begin(), f.payload.end()));
      if (!p_.inbound->try_send(boost::system::error_code{}, std::move(payload))) {
        bump(st.delivery_dropped);
      }
      break;
    }
    case static_cast<std::uint8_t>(crypto::TunnelFrameKind::Ping): {
      if (f.payload.size() != 8) break;
      std::array<std::uint8_t, 8> body{};
      std::copy(f.payload.begin(), f.payload.end(), body.begin());
      co_await send_sealed_frame(c, crypto::make_pong_frame(sealer(), f.path_id, body));
      break;
    }
    case static_cast<std::uint8_t>(crypto::TunnelFrameKind::Pong): {
      if (f.payload.size() != 8) break;
      std::array<std::uint8_t, 8> body{};
      std::copy(f.payload.begin(), f.payload.end(), body.begin());
      multipath::PathSwitch change;
      if (!st.with_multipath([&](multipath::MultipathState& mp) { change = mp.record_path_rtt(body, now()); })) break;
      log_change(change);
      break;
    }
    case static_cast<std::uint8_t>(crypto::TunnelFrameKind::Control): {
      const std::string_view text(reinterpret_cast<const char*>(f.payload.data()), f.payload.size());
      if (text == kDrainingNotice) {
        multipath::PathSwitch change;
        bool close_path = false;
        if (!st.with_multipath([&](multipath::MultipathState& mp) {
              change = mp.mark_path_draining(c);
              close_path = c < 2 && mp.path(c).state == domain::PathState::Draining;
            }))
          break;
        log_change(change);
        if (close_path && p_.paths[c]) {
          p_.sender->take_back();
          boost::system::error_code ignored;
          p_.paths[c]->close(ignored);
          p_.paths[c].reset();
          relend();
        }
        break;
      }
      [[fallthrough]];
    }
    default:
      if (f.kind == static_cast<std::uint8_t>(crypto::TunnelFrameKind::Close)) co_return true;
      if (log::enabled(log::Level::trace, kEngineLogTarget)) {
        log::trace(kEngineLogTarget, "control frame received",
                   {log::field("cid", cid_), log::field("path_id", f.path_id), log::field("kind", f.kind)});
      }
      break;
  }
  co_return false;
}

asio::awaitable<bool> SessionLoop::handle_tunnel_send(std::uint16_t p, ByteSpan frame) {
  auto& st = p_.block->stats;
  if (p_.fallback.active()) {
    // One writer at a time on the stream.
    if (!co_await park_until(fallback_idle_, [this] { return !fallback_busy_; })) co_return false;
    if (p_.fallback.active()) {
      fallback_busy_ = true;
      std::expected<void, tunnel::TransportError> sent;
      if (p_.fallback.websocket) {
        sent = co_await p_.fallback.websocket->send(frame);
      } else {
        sent = co_await p_.fallback.masque->send(frame);
      }
      fallback_busy_ = false;
      fallback_idle_.notify();
      if (sent) {
        bump(st.tx_wire_bytes, frame.size());
        co_return true;
      }
      // The error is dropped: the frame goes over UDP instead.
    }
  }
  if (p >= 2 || !p_.paths[p]) co_return false;
  udp::socket& sock = *p_.paths[p];
  boost::system::error_code ec;
  std::size_t n = sock.send(asio::buffer(frame.data(), frame.size()), 0, ec);
  if (ec == asio::error::would_block) {
    auto [e, m] = co_await sock.async_send(asio::buffer(frame.data(), frame.size()), kTuple);
    ec = e;
    n = m;
  }
  if (!ec) {
    bump(st.tx_wire_bytes, n);
    if (has_mp_) {
      bump(st.pending_paths[p].tx_frames);
      bump(st.pending_paths[p].tx_bytes, n);
    }
    co_return true;
  }
  if (has_mp_) {
    bump(st.pending_paths[p].tx_errors);
  } else {
    bump(st.tx_errors);
  }
  log::debug(kEngineLogTarget, "tunnel send error",
             {log::field("cid", cid_), log::field("path_id", p), log::field("error", ec.message())});
  co_return false;
}

asio::awaitable<bool> SessionLoop::send_sealed_frame(std::uint16_t path,
                                                     std::expected<Bytes, crypto::CryptoError> sealed) {
  if (!sealed) {
    log::warn(kEngineLogTarget, "failed to encode frame",
              {log::field("cid", cid_), log::field("error", crypto::to_string(sealed.error()))});
    bump(p_.block->stats.tx_errors);
    co_return false;
  }
  co_return co_await handle_tunnel_send(path, *sealed);
}

asio::awaitable<void> SessionLoop::forward_game_datagram(ByteSpan datagram) {
  auto& st = p_.block->stats;
  const std::size_t len = datagram.size();
  if (len > kMaxGameDatagram) {
    bump(st.tx_errors);
    log::warn(kEngineLogTarget, "dropping oversized game datagram",
              {log::field("cid", cid_), log::field("len", len), log::field("max", kMaxGameDatagram)});
    co_return;
  }
  const multipath::MultipathDecision decision = has_mp_ ? st.multipath_decision() : 0;
  const std::uint16_t active = multipath::decision_active(decision);
  const bool dup = multipath::decision_duplicate(decision);
  auto sealed = crypto::seal_frame_into(sealer(), game_data_fields(active, dup, p_.game_addr_unknown), datagram,
                                        MutableByteSpan(seal_buf_.data(), len + crypto::wire::kOverhead));
  if (!sealed) {
    log::warn(kEngineLogTarget, "failed to encode frame",
              {log::field("cid", cid_), log::field("error", crypto::to_string(sealed.error()))});
    bump(st.tx_errors);
    co_return;
  }
  const ByteSpan frame(seal_buf_.data(), *sealed);
  bool any = co_await handle_tunnel_send(active, frame);
  if (dup) {
    if (co_await handle_tunnel_send(multipath::decision_other(decision), frame)) {
      bump(st.tx_redundant_copies);
      any = true;
    }
  }
  count_game_datagram(st, has_mp_, any, frame.size(), len);
}

void SessionLoop::run_probe_tick(MonoTime now) {
  multipath::PathSwitch change;
  (void)p_.block->stats.with_multipath([&](multipath::MultipathState& mp) {
    change = mp.tick_multipath(now);
    std::lock_guard gate_lock(p_.send_gate->mutex);  // multipath first, then the gate
    auto& gate = *p_.send_gate;
    gate.expire_recent(now);
    if (!gate.recent.empty() || !gate.probe_window_open(now)) return;
    auto usable = [&](std::uint16_t i) {
      return p_.paths[i].has_value() && mp.path(i).state != domain::PathState::Draining;
    };
    const bool both = usable(0) && usable(1);
    std::uint16_t path = 0;
    std::uint64_t seq = 0;
    bool second_copy = false;
    bool ping = true;
    if (mp.pending_pair) {
      const auto age = now > mp.pending_pair->sent ? now - mp.pending_pair->sent : MonoTime::duration(0);
      if (both && age <= std::chrono::seconds(1)) {
        path = 1;
        seq = mp.pending_pair->sequence;
        second_copy = true;
      } else {
        mp.drop_joint_round(mp.pending_pair->sequence);
        mp.pending_pair.reset();
      }
    }
    if (!second_copy) {
      if (usable(0)) {
        path = 0;
      } else if (usable(1)) {
        path = 1;
      } else {
        ping = false;
      }
      seq = mp.next_probe_sequence;
    }
    if (ping) {
      std::array<std::uint8_t, 8> body{};
      body[0] = static_cast<std::uint8_t>(path);
      for (int i = 0; i < 7; ++i) body[7 - i] = static_cast<std::uint8_t>(seq >> (8 * i));
      auto sealed = crypto::make_ping_frame(sealer(), path, body);
      bool sent = false;
      std::size_t len = 0;
      if (sealed) {
        boost::system::error_code ec;
        len = p_.paths[path]->send(asio::buffer(*sealed), 0, ec);  // non-blocking socket: never waits
        sent = !ec;
      }
      if (sent) {
        bump(p_.block->stats.tx_wire_bytes, len);
        mp.pending_pair.reset();
        if (!second_copy) {
          mp.next_probe_sequence = (mp.next_probe_sequence + 1) & ((std::uint64_t{1} << 56) - 1);
          if (both) mp.register_joint_round(seq, now);
        }
        mp.register_probe(path, seq, len, now);
        gate.passes[0] += 1;
        gate.last_probe = now;
      }
    }
  });
  log_change(change);
}

asio::awaitable<void> SessionLoop::fallback_test() {
  if (p_.fallback.active() || !p_.fallback_endpoint) {
    fallback_wanted_ = false;
    co_return;
  }
  bool udp_down = false;
  (void)p_.block->stats.with_multipath([&](multipath::MultipathState& mp) {
    const auto& path0 = mp.path(0);
    udp_down = path0.state == domain::PathState::Down && path0.consecutive_losses >= kFallbackProbeTimeouts;
  });
  if (!udp_down) {
    fallback_wanted_ = false;
    co_return;
  }
  // Tried on every tick; said when UDP goes down, then once per interval with the attempts in between.
  fallback_attempts_ += 1;
  const MonoTime t = now();
  if (!fallback_wanted_ || t >= deadline_after(fallback_said_at_, kFallbackLogInterval)) {
    const std::string fallback =
        fmt::format("{}:{}", p_.fallback_endpoint->address().to_string(), p_.fallback_endpoint->port());
    log::warn(kEngineLogTarget, "UDP probe timeouts detected; activating fallback transport on port :443",
              {log::field("cid", cid_), log::field("fallback", fallback), log::field("attempts", fallback_attempts_)});
    fallback_said_at_ = t;
    fallback_attempts_ = 0;
  }
  fallback_wanted_ = true;
  auto ws = co_await with_time_limit(tunnel::WebSocketTransport::open(strand_, *p_.fallback_endpoint),
                                     p_.fallback_open_timeout);
  p_.sender->take_back();  // the stream carries the game's datagrams from now on
  if (ws && *ws) {
    p_.fallback.websocket = std::move(**ws);
  } else {
    auto mq = co_await with_time_limit(
        tunnel::MasqueTransport::connect(strand_, *p_.fallback_endpoint, p_.primary_relay), p_.fallback_open_timeout);
    if (!mq || !*mq) {
      bump(p_.block->stats.fallback_open_failures);
      relend();
      co_return;  // tried again on the next tick
    }
    p_.fallback.masque = std::move(**mq);
  }
  p_.block->stats.set_transport_label(p_.fallback.label());
  log::info(kEngineLogTarget, "Fallback transport active on port :443",
            {log::field("cid", cid_), log::field("transport", p_.fallback.label())});
  fallback_ready_.notify();
}

asio::awaitable<void> SessionLoop::relay_silence_test() {
  // A fallback stream carries the session without the UDP pongs being read: its paths look Down while it works.
  if (!p_.rehandshake || p_.fallback.active() || end_ != End::None) co_return;
  bool all_down = true;
  (void)p_.block->stats.with_multipath([&](multipath::MultipathState& mp) {
    for (std::uint16_t i = 0; i < 2; ++i) {
      if (p_.paths[i] && mp.path(i).state != domain::PathState::Down) all_down = false;
    }
  });
  const MonoTime t = now();
  if (!all_down || t < deadline_after(last_heard_, p_.relay_silence_bound)) co_return;

  const auto silent_ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - last_heard_).count();
  log::warn(kEngineLogTarget, "relay silent on every path; handshaking again",
            {log::field("cid", cid_), log::field("silent_ms", silent_ms)});
  // Meanwhile the game's datagrams queue for the loop: the old keys are no use to the relay.
  rehandshaking_ = true;
  p_.sender->take_back();
  auto rekey = co_await p_.rehandshake(strand_);
  rehandshaking_ = false;
  if (end_ != End::None || co_await cancelled()) co_return;  // stopped meanwhile: the stop's rules apply
  RelayLossOutcome outcome;
  if (rekey) {
    take_rekey(std::move(*rekey));
    bump(p_.block->rehandshakes);
    outcome.rekeyed = true;
    log::info(kEngineLogTarget, "handshake with the relay renewed; session goes on with new keys",
              {log::field("cid", cid_), log::field("rehandshakes", p_.block->rehandshakes.load())});
  } else {
    outcome.reason = fmt::format("relay unreachable: {}", to_service_error(rekey.error()).message());
    {
      std::lock_guard lock(p_.block->end_mutex);
      p_.block->end_reason = outcome.reason;
    }
    // The capture goes with the loop's end: the game's datagrams leave directly from here on.
    log::warn(kEngineLogTarget, "relay unreachable; session ended and its capture removed",
              {log::field("cid", cid_), log::field("reason", outcome.reason)});
    end(End::RelayLost);
  }
  if (p_.on_relay_loss) p_.on_relay_loss(outcome);
}

void SessionLoop::take_rekey(SessionRekey rekey) {
  p_.sender->take_back();  // before any socket is closed
  for (std::size_t i = 0; i < 2; ++i) {
    if (p_.paths[i]) {
      boost::system::error_code ignored;
      p_.paths[i]->close(ignored);
    }
    p_.paths[i] = std::move(rekey.paths[i]);
  }
  // The frame counter runs on across the keys: one counter for the session, each value used once.
  const std::uint64_t next = p_.crypto.send_counter;
  p_.crypto = crypto::TunnelCryptoState::for_initiator(p_.crypto.connection_id, rekey.keys);
  p_.crypto.send_counter = next;
  p_.sender->rekey(std::move(crypto::TunnelCryptoState::for_initiator(p_.crypto.connection_id, rekey.keys).send));
  (void)p_.block->stats.with_multipath([&](multipath::MultipathState& mp) {
    for (std::uint16_t i = 0; i < 2; ++i) {
      if (p_.paths[i]) mp.restart_path(i);
    }
  });
  p_.block->stats.set_transport_label("udp");
  last_heard_ = now();
  relend();
  udp_changed_.notify();
}

asio::awaitable<void> SessionLoop::keepalive() {
  if (p_.fallback.active()) {
    co_await send_sealed_frame(0, crypto::make_keepalive_frame(sealer(), 0));
    co_return;
  }
  for (std::uint16_t i = 0; i < 2; ++i) {
    if (p_.paths[i]) co_await send_sealed_frame(i, crypto::make_keepalive_frame(sealer(), i));
  }
}

asio::awaitable<void> SessionLoop::migrate(MigrationCommand cmd) {
  auto reply = [&](std::expected<SocketAddress, EngineError> r) {
    if (cmd.reply) cmd.reply->try_send(boost::system::error_code{}, std::move(r));
  };
  if (cmd.path_id >= 2 || !p_.paths[cmd.path_id]) {
    reply(std::unexpected(EngineError::invalid_request("path does not exist")));
    co_return;
  }
  if (cmd.path_id != 0 && !p_.block->secondary_relay_addr) {
    reply(std::unexpected(EngineError::invalid_request("secondary path not configured")));
    co_return;
  }
  const udp::endpoint target = cmd.path_id == 0 ? p_.primary_relay : *p_.secondary_relay;
  udp::endpoint local(target.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                               : asio::ip::address(asio::ip::address_v4::any()),
                      0);
  if (cmd.local_addr) {
    sockaddr_storage ss{};
    const unsigned len = to_sockaddr(*cmd.local_addr, ss);
    local.resize(len);
    std::memcpy(local.data(), &ss, len);
  }
  udp::socket sock(strand_);
  boost::system::error_code ec;
  sock.open(local.protocol(), ec);
  if (!ec) sock.bind(local, ec);
  if (!ec) sock.connect(target, ec);
  udp::endpoint bound;
  if (!ec) bound = sock.local_endpoint(ec);
  if (!ec) sock.non_blocking(true, ec);
  if (ec) {
    reply(std::unexpected(EngineError::io(ec)));
    co_return;
  }
  p_.sender->take_back();
  boost::system::error_code ignored;
  p_.paths[cmd.path_id]->close(ignored);
  p_.paths[cmd.path_id].emplace(std::move(sock));
  relend();
  udp_changed_.notify();
  auto addr = from_sockaddr(bound.data()).value_or(SocketAddress{});
  log::info(kEngineLogTarget, "Client socket dynamically migrated to new local address",
            {log::field("cid", cid_), log::field("path_id", cmd.path_id), log::field("local_addr", to_string(addr)),
             log::field("target_relay", fmt::format("{}:{}", target.address().to_string(), target.port()))});
  reply(addr);
}

asio::awaitable<std::size_t> SessionLoop::drain() {
  p_.capture.reset();  // no further game datagrams are captured
  const MonoTime deadline = deadline_after(now(), p_.drain_budget);
  std::size_t flushed = 0;
  PooledDatagram next;
  while (now() < deadline && try_take(*p_.outbound, next)) {
    co_await forward_game_datagram(next.bytes());
    ++flushed;
  }
  p_.outbound->close();
  auto close = crypto::make_close_frame(sealer());
  if (!close) {
    log::warn(kEngineLogTarget, "failed to encode frame",
              {log::field("cid", cid_), log::field("error", crypto::to_string(close.error()))});
    co_return flushed;
  }
  for (std::uint16_t i = 0; i < 2; ++i) {
    if (p_.paths[i]) co_await handle_tunnel_send(i, *close);
  }
  co_return flushed;
}

asio::awaitable<bool> SessionTask::wait_until(MonoTime deadline) {
  if (finished()) co_return true;
  const bool ended = co_await with_deadline(task_.wait_all(), deadline);
  co_return ended || finished();
}

void SessionTask::abort() {
  // The loop itself may be the one stuck (a drain's write on the fallback stream): the close action releases
  // what it waits on, whether or not it sees its cancellation.
  task_.abandon();
}

asio::any_io_executor make_session_strand(const asio::any_io_executor& ex) {
  // Every asynchronous operation copies its handler's executor with work tracking. A strand over the
  // io_context's own executor fits inside the type-erased executor, so that copy is made in place; a strand
  // over an already type-erased executor does not, and each operation would allocate one.
  using Plain = asio::io_context::basic_executor_type<std::allocator<void>, 0>;
  using Tracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
  if (const auto* io = ex.target<Plain>()) return asio::make_strand(*io);
  if (const auto* io = ex.target<Tracked>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

std::shared_ptr<SessionTask> spawn_session_loop(asio::any_io_executor ex, SessionLoopParams params) {
  std::shared_ptr<SessionTask> task(new SessionTask());
  const asio::any_io_executor strand = make_session_strand(ex);
  auto loop = std::make_shared<SessionLoop>(strand, std::move(params));
  (void)task->task_.spawn(strand, [loop]() -> asio::awaitable<void> { co_await loop->run(); });
  // Weak: a loop that has ended goes with its last task, on its strand, not with this task.
  task->task_.on_abandon(strand, [weak = std::weak_ptr<SessionLoop>(loop)] {
    if (auto l = weak.lock()) l->close();
  });
  return task;
}

}  // namespace tervik::engine
