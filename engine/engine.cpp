#include "engine/engine.hpp"

#include <sys/socket.h>

#include <fmt/format.h>
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "common/blocking_executor.hpp"
#include "common/deadline.hpp"
#include "common/log.hpp"
#include "common/run_all.hpp"
#include "common/with_deadline.hpp"
#include "crypto/noise_handshake.hpp"
#include "engine/session_snapshot.hpp"
#include "tunnel/transport.hpp"

namespace tervik::engine {
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHandshakeReceiveBuffer = 2048;

std::array<std::uint8_t, 32> to_array32(ByteSpan b) {
  std::array<std::uint8_t, 32> out{};
  std::copy_n(b.begin(), std::min<std::size_t>(b.size(), out.size()), out.begin());
  return out;
}

std::string cid_text(std::uint64_t cid) {
  return fmt::format("{:016x}", cid);
}

template <class Endpoint>
Endpoint to_endpoint(const SocketAddress& a) {
  sockaddr_storage ss{};
  const unsigned len = to_sockaddr(a, ss);
  Endpoint ep;
  ep.resize(len);
  std::memcpy(ep.data(), &ss, len);
  return ep;
}

template <class Endpoint>
SocketAddress from_endpoint(const Endpoint& ep) {
  return from_sockaddr(ep.data()).value_or(SocketAddress{});
}

// A UDP socket bound to the unspecified address of the relay's family and connected to the relay. It is
// non-blocking so that pings never wait on it.
std::expected<udp::socket, EngineError> connect_tunnel_socket(asio::any_io_executor ex, const udp::endpoint& relay) {
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(relay.protocol(), ec);
  if (!ec) sock.bind(udp::endpoint(relay.protocol(), 0), ec);
  if (!ec) sock.connect(relay, ec);
  if (!ec) sock.non_blocking(true, ec);
  if (ec) return std::unexpected(EngineError::io(ec));
  return sock;
}

struct HandshakeResult {
  crypto::TransportKeys keys;
  FallbackTransport fallback;
  std::string label = "udp";
};

/// One Noise exchange over an opened port-443 stream. Fills `keys` and returns nothing on success, else the
/// failure's text for the log.
template <typename Transport, typename Keys>
asio::awaitable<std::optional<std::string>> fallback_handshake(Transport& transport,
                                                               const tunnel::HandshakeInputs& inputs,
                                                               asio::steady_timer::duration timeout,
                                                               std::string_view send_what, Keys& keys) {
  auto msg = tunnel::start_handshake(inputs);
  if (!msg) co_return msg.error().text;
  if (auto sent = co_await transport.send(msg->message); !sent) {
    co_return fmt::format("{} failed: {}", send_what, sent.error().text);
  }
  auto reply = co_await transport.receive_handshake_reply(timeout);
  if (!reply) co_return reply.error().text;
  auto finished = tunnel::finish_handshake(std::move(*msg), *reply);
  if (!finished) co_return finished.error().text;
  keys = std::move(*finished);
  co_return std::nullopt;
}

// Sends message 1 up to `attempts` times, each time waiting `timeout` for the relay's first reply; the reply's
// length in `buf`, none when every wait ran out, or the send's error.
asio::awaitable<std::expected<std::optional<std::size_t>, EngineError>> udp_handshake_exchange(
    udp::socket& sock, ByteSpan message, std::uint32_t attempts, std::chrono::nanoseconds timeout,
    const std::string& relay_text, std::span<std::uint8_t> buf) {
  for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    auto [ec, n] = co_await sock.async_send(asio::buffer(message.data(), message.size()), kTuple);
    if (ec) co_return std::unexpected(EngineError::io(ec));
    log::debug(kEngineLogTarget, "sent Noise Msg 1", {log::field("relay", relay_text), log::field("attempt", attempt)});
    const MonoTime deadline = deadline_after(MonoClock::now(), timeout);
    for (;;) {
      auto got = co_await with_deadline(sock.async_receive(asio::buffer(buf.data(), buf.size()), kTuple), deadline);
      if (!got) break;  // deadline: next attempt
      auto [rec, m] = *got;
      if (rec) {
        // An error (an ICMP unreachable, for one) uses up no attempt; the wait goes on to the same deadline.
        log::debug(kEngineLogTarget, "handshake recv error",
                   {log::field("relay", relay_text), log::field("error", rec.message())});
        continue;
      }
      co_return std::optional<std::size_t>(m);
    }
  }
  co_return std::optional<std::size_t>();
}

// What a running session needs to handshake again: the start's inputs, kept (wiped when the loop ends).
struct RehandshakeInputs {
  crypto::PrivateKey static_private;
  crypto::PublicKey relay_public{};
  Secret<32> psk;
  SecretString token;
  std::uint64_t connection_id = 0;
  udp::endpoint relay;
  std::optional<udp::endpoint> secondary;
  SocketAddress relay_addr;
  std::uint32_t attempts = 1;
  std::chrono::nanoseconds timeout{};
};

// Fresh sockets to the session's relays and the UDP handshake again, under the start's rules (attempts and
// time-out per attempt). The port-443 fallbacks are not tried: a session that needs them has its own switch.
asio::awaitable<std::expected<SessionRekey, EngineError>> rehandshake(std::shared_ptr<const RehandshakeInputs> in,
                                                                      asio::any_io_executor ex) {
  SessionRekey out;
  {
    auto s = connect_tunnel_socket(ex, in->relay);
    if (!s) co_return std::unexpected(s.error());
    out.paths[0].emplace(std::move(*s));
  }
  if (in->secondary) {
    auto s = connect_tunnel_socket(ex, *in->secondary);
    if (!s) co_return std::unexpected(s.error());
    out.paths[1].emplace(std::move(*s));
  }
  const std::string_view token = in->token.expose();
  auto init =
      crypto::build_noise_handshake(in->static_private.span(), in->relay_public, in->psk.span(), in->connection_id,
                                    ByteSpan(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
  if (!init) co_return std::unexpected(EngineError::tunnel(init.error()));
  std::array<std::uint8_t, kHandshakeReceiveBuffer> buf{};
  auto reply = co_await udp_handshake_exchange(*out.paths[0], init->message, in->attempts, in->timeout,
                                               to_string(in->relay_addr), buf);
  if (!reply) co_return std::unexpected(reply.error());
  if (!*reply) co_return std::unexpected(EngineError::handshake_timeout(in->relay_addr, in->attempts));
  auto state = crypto::read_noise_reply(std::move(init->state), ByteSpan(buf.data(), **reply));
  if (!state) co_return std::unexpected(EngineError::tunnel(state.error()));
  auto keys = crypto::split_transport_keys(*state);
  if (!keys) co_return std::unexpected(EngineError::crypto(keys.error()));
  out.keys = std::move(*keys);
  co_return out;
}

// Runs its release when dropped, unless committed first.
class ReleaseUnlessCommitted {
 public:
  explicit ReleaseUnlessCommitted(std::function<void()> release) : release_(std::move(release)) {}
  ~ReleaseUnlessCommitted() {
    if (release_) release_();
  }
  ReleaseUnlessCommitted(const ReleaseUnlessCommitted&) = delete;
  ReleaseUnlessCommitted& operator=(const ReleaseUnlessCommitted&) = delete;
  void commit() { release_ = nullptr; }

 private:
  std::function<void()> release_;
};

}  // namespace

bool compute_game_addr_unknown(std::string_view backend_name, const std::optional<SocketAddress>& game_addr) {
  if (backend_name != intercept::kWinDivertBackendName && backend_name != intercept::kNftTproxyBackendName)
    return false;
  if (!game_addr || game_addr->port == 0) return true;
  const std::size_t n = game_addr->is_v4() ? 4 : 16;
  for (std::size_t i = 0; i < n; ++i) {
    if (game_addr->ip[i] != 0) return false;
  }
  return true;
}

SocketAddress fallback_endpoint_for(const SocketAddress& relay, const std::optional<SocketAddress>& fallback) {
  if (fallback) return *fallback;
  SocketAddress out = relay;
  out.port = 443;
  out.scope_id = 0;
  return out;
}

Engine::Engine(asio::any_io_executor executor, EngineConfig config,
               std::unique_ptr<intercept::InterceptionBackend> backend, GameCaptureStarter capture,
               std::shared_ptr<BlockingExecutor> blocking)
    : executor_(std::move(executor)),
      config_(std::move(config)),
      send_gate_(std::make_shared<SendGate>()),
      backend_(std::move(backend)),
      capture_(std::move(capture)),
      blocking_(blocking ? std::move(blocking) : std::make_shared<BlockingExecutor>(1)) {}

std::shared_ptr<Engine> Engine::new_engine(asio::any_io_executor executor, EngineConfig config,
                                           std::unique_ptr<intercept::InterceptionBackend> backend,
                                           GameCaptureStarter capture, std::shared_ptr<BlockingExecutor> blocking) {
  return std::shared_ptr<Engine>(
      new Engine(std::move(executor), std::move(config), std::move(backend), std::move(capture), std::move(blocking)));
}

void Engine::refuse_new_sessions() {
  std::lock_guard lock(sessions_mutex_);
  refusing_ = true;
}

asio::awaitable<void> Engine::stop_tasks() {
  co_await tasks_->stop();
}

bool Engine::gate_try_pass(std::uint32_t key) {
  return send_gate_->try_pass(key, clock_->mono_now());
}

std::expected<void, EngineError> Engine::conflict_locked(std::uint64_t connection_id, std::uint32_t pid) const {
  const auto conflict = [&](std::uint64_t id, std::uint32_t other_pid) -> std::expected<void, EngineError> {
    if (id == connection_id) return std::unexpected(EngineError::session_already_active(connection_id));
    if (other_pid == pid) return std::unexpected(EngineError::pid_already_accelerated(pid));
    return {};
  };
  for (const auto& [id, entry] : sessions_) {
    if (entry.block->load_state() == kStateClosed) continue;
    if (auto c = conflict(id, entry.block->pid); !c) return c;
  }
  for (const auto& r : starting_) {
    if (auto c = conflict(r.connection_id, r.pid); !c) return c;
  }
  return {};
}

std::expected<void, EngineError> Engine::check_session_conflict(std::uint64_t connection_id, std::uint32_t pid) {
  std::lock_guard lock(sessions_mutex_);
  return conflict_locked(connection_id, pid);
}

void Engine::release_reservation(std::uint64_t connection_id, std::uint32_t pid) {
  std::lock_guard table_lock(sessions_mutex_);
  std::erase_if(starting_, [&](const Reservation& r) { return r.connection_id == connection_id; });
  std::lock_guard backend_lock(backend_mutex_);
  if (auto r = backend_->detach_pid(pid); !r) {
    log::warn(kEngineLogTarget, "failed to detach interception",
              {log::field("pid", pid), log::field("error", r.error().message())});
  }
}

std::vector<std::uint32_t> Engine::reap_closed_sessions(SessionTable& table) {
  std::vector<std::uint32_t> pids;
  for (auto it = table.begin(); it != table.end();) {
    if (it->second.block->load_state() == kStateClosed) {
      pids.push_back(it->second.block->pid);
      it = table.erase(it);
    } else {
      ++it;
    }
  }
  return pids;
}

void Engine::detach_closed_session_pids(const std::vector<std::uint32_t>& pids) {
  for (const auto pid : pids) {
    if (auto r = backend_->detach_pid(pid); !r) {
      log::warn(kEngineLogTarget, "failed to detach interception of closed session",
                {log::field("pid", pid), log::field("error", r.error().message())});
    }
  }
}

std::string Engine::backend_name() {
  std::lock_guard lock(backend_mutex_);
  return std::string(backend_->backend_name());
}

std::expected<std::shared_ptr<SessionBlock>, EngineError> Engine::find_session_block(std::uint64_t id) {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::unexpected(EngineError::session_not_found(id));
  return it->second.block;
}

std::expected<SessionEntry, EngineError> Engine::remove_session(std::uint64_t id) {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::unexpected(EngineError::session_not_found(id));
  SessionEntry e = std::move(it->second);
  sessions_.erase(it);
  return e;
}

std::vector<SessionEntry> Engine::take_all_sessions() {
  std::lock_guard lock(sessions_mutex_);
  std::vector<SessionEntry> out;
  out.reserve(sessions_.size());
  for (auto& [id, e] : sessions_) out.push_back(std::move(e));
  sessions_.clear();
  return out;
}

std::vector<ipc::SessionStatus> Engine::snapshot_sessions() {
  std::lock_guard lock(sessions_mutex_);
  const MonoTime now = MonoClock::now();
  std::vector<ipc::SessionStatus> out;
  out.reserve(sessions_.size());
  for (const auto& [id, e] : sessions_) out.push_back(snapshot_engine_session(*e.block, now));  // map: id order
  return out;
}

std::vector<ipc::PhysicalInterfaceStatus> Engine::list_interface_status() {
  // No interface inventory is wired into the engine yet: only the sessions' own paths are reported.
  std::vector<ipc::PhysicalInterfaceStatus> out;
  std::lock_guard lock(sessions_mutex_);
  for (const auto& [id, e] : sessions_) {
    domain::MultipathSnapshot snap;
    if (!e.block->stats.with_multipath([&](multipath::MultipathState& mp) { snap = mp.summarize_outcome_window(); }))
      continue;
    for (const auto& path : snap.paths) {
      if (path.interface_name.empty()) continue;
      std::string role = path.path_id == snap.active_path                            ? "active"
                         : snap.policy == domain::MultipathPolicy::HotStandbyZeroRtt ? "hot_standby"
                                                                                     : "backup";
      auto it = std::find_if(out.begin(), out.end(), [&](const auto& s) { return s.name == path.interface_name; });
      if (it == out.end()) {
        ipc::PhysicalInterfaceStatus s;
        s.name = path.interface_name;
        s.medium = path.medium;
        s.is_up = path.is_physical_up;
        out.push_back(std::move(s));
        it = std::prev(out.end());
      }
      it->rtt_ms = path.srtt_ms;
      it->active_role = std::move(role);
    }
  }
  return out;
}

asio::awaitable<std::expected<void, EngineError>> Engine::start_session(SessionParams p,
                                                                        std::optional<SocketAddress> game_addr,
                                                                        std::optional<std::uint16_t> game_local_port) {
  const std::string cid = cid_text(p.connection_id);
  // 1. Conflict pre-check; 2. disjoint relays.
  if (auto c = check_session_conflict(p.connection_id, p.pid); !c) co_return std::unexpected(c.error());
  if (p.secondary_relay && *p.secondary_relay == p.relay) {
    co_return std::unexpected(
        EngineError::invalid_request("secondary_relay_addr must differ from relay_addr (disjoint paths)"));
  }
  // 3. Fallback endpoint; 4. tunnel sockets.
  const SocketAddress fallback_addr = fallback_endpoint_for(p.relay, p.fallback_relay);
  const tcp::endpoint fallback_ep = to_endpoint<tcp::endpoint>(fallback_addr);
  const udp::endpoint relay_ep = to_endpoint<udp::endpoint>(p.relay);
  std::array<std::optional<udp::socket>, 2> sockets;
  {
    auto s = connect_tunnel_socket(executor_, relay_ep);
    if (!s) co_return std::unexpected(s.error());
    sockets[0].emplace(std::move(*s));
  }
  std::optional<udp::endpoint> secondary_ep;
  if (p.secondary_relay) {
    secondary_ep = to_endpoint<udp::endpoint>(*p.secondary_relay);
    auto s = connect_tunnel_socket(executor_, *secondary_ep);
    if (!s) co_return std::unexpected(s.error());
    sockets[1].emplace(std::move(*s));
  }

  // 5. UDP handshake over the primary socket.
  const ByteSpan static_private =
      p.client_keypair ? p.client_keypair->private_key().span() : config_.client_keypair.private_key().span();
  const std::string_view token = p.session_token.expose();
  const ByteSpan token_bytes(reinterpret_cast<const std::uint8_t*>(token.data()), token.size());
  auto init = crypto::build_noise_handshake(static_private, p.relay_public_key, p.session_psk.span(), p.connection_id,
                                            token_bytes);
  if (!init) co_return std::unexpected(EngineError::tunnel(init.error()));
  const std::uint32_t attempts = std::max<std::uint32_t>(config_.handshake_attempts, 1);
  const auto timeout = std::chrono::duration_cast<asio::steady_timer::duration>(config_.handshake_timeout);
  const std::string relay_text = to_string(p.relay);
  std::array<std::uint8_t, kHandshakeReceiveBuffer> buf{};
  auto exchanged =
      co_await udp_handshake_exchange(*sockets[0], init->message, attempts, config_.handshake_timeout, relay_text, buf);
  if (!exchanged) co_return std::unexpected(exchanged.error());
  const std::optional<std::size_t> reply_len = *exchanged;

  HandshakeResult hs;
  if (reply_len) {
    auto state = crypto::read_noise_reply(std::move(init->state), ByteSpan(buf.data(), *reply_len));
    if (!state) co_return std::unexpected(EngineError::tunnel(state.error()));
    auto keys = crypto::split_transport_keys(*state);
    if (!keys) co_return std::unexpected(EngineError::crypto(keys.error()));
    hs.keys = std::move(*keys);
  } else {
    // 6. Fallback on port 443.
    const EngineError timed_out = EngineError::handshake_timeout(p.relay, attempts);
    const std::string fallback_text = to_string(fallback_addr);
    log::warn(kEngineLogTarget, "UDP handshake timed out; activating MASQUE / WebSocket fallback on :443",
              {log::field("cid", cid), log::field("relay", relay_text), log::field("fallback", fallback_text)});
    const tunnel::HandshakeInputs inputs{static_private, p.relay_public_key, p.session_psk.span(), p.connection_id,
                                         token_bytes};
    auto ex = co_await asio::this_coro::executor;
    std::string error;
    bool done = false;
    // Opening is bounded by the handshake time-out so that a blackholed port 443 cannot hold the start.
    auto ws = co_await with_time_limit(tunnel::WebSocketTransport::open(ex, fallback_ep), timeout);
    if (ws && *ws) {
      auto transport = std::move(**ws);
      if (auto failed = co_await fallback_handshake(*transport, inputs, timeout, "WS send", hs.keys)) {
        error = std::move(*failed);
      } else {
        hs.fallback.websocket = std::move(transport);
        hs.label = "websocket_tls";
        done = true;
      }
    } else {
      const std::string why = ws ? ws->error().text : "WebSocket open timed out";
      log::warn(kEngineLogTarget, "WebSocket fallback connection failed, attempting MASQUE CONNECT-UDP capsule stream",
                {log::field("fallback_addr", fallback_text), log::field("error", why)});
      auto mq = co_await with_time_limit(tunnel::MasqueTransport::connect(ex, fallback_ep, relay_ep), timeout);
      if (mq && *mq) {
        auto transport = std::move(**mq);
        if (auto failed = co_await fallback_handshake(*transport, inputs, timeout, "MASQUE capsule send", hs.keys)) {
          error = std::move(*failed);
        } else {
          hs.fallback.masque = std::move(transport);
          hs.label = "masque_h3";
          done = true;
        }
      } else {
        error = mq ? mq->error().text : "MASQUE TCP connect timed out";
      }
    }
    if (!done) {
      log::warn(kEngineLogTarget, "Fallback handshake also failed; returning original handshake timeout",
                {log::field("cid", cid), log::field("fallback", fallback_text), log::field("error", error)});
      co_return std::unexpected(timed_out);
    }
  }

  // 7. Handshake done.
  log::info(kEngineLogTarget, "Noise IKpsk2 handshake completed",
            {log::field("cid", cid), log::field("pid", p.pid), log::field("game", p.game_name),
             log::field("relay", relay_text),
             log::field("secondary_relay", p.secondary_relay ? to_string(*p.secondary_relay) : std::string()),
             log::field("transport", hs.label)});
  auto crypto_state = crypto::TunnelCryptoState::for_initiator(p.connection_id, hs.keys);

  // 8. Peer and local addresses of the sockets.
  std::array<std::optional<SocketAddress>, 2> peers;
  std::vector<std::uint16_t> capture_ports;
  for (std::size_t i = 0; i < 2; ++i) {
    if (!sockets[i]) continue;
    boost::system::error_code ec;
    const auto peer = sockets[i]->remote_endpoint(ec);
    if (ec) co_return std::unexpected(EngineError::config("tunnel socket must be connected to the relay"));
    peers[i] = from_endpoint(peer);
  }
  if (peers[1] && *peers[0] == *peers[1]) {
    co_return std::unexpected(EngineError::config("secondary path must use a different relay endpoint"));
  }
  for (std::size_t i = 0; i < 2; ++i) {
    if (!sockets[i]) continue;
    boost::system::error_code ec;
    const auto local = sockets[i]->local_endpoint(ec);
    if (ec) co_return std::unexpected(EngineError::io(ec));
    capture_ports.push_back(local.port());
  }

  // 9. Reservation: both locks, no wait. From here to the commit the id and pid are held against every other
  // start; the capture then starts with no lock held, so the status and the other sessions never wait on it.
  std::string backend_name;
  {
    std::lock_guard table_lock(sessions_mutex_);
    std::lock_guard backend_lock(backend_mutex_);
    if (refusing_) co_return std::unexpected(EngineError::stopping());
    detach_closed_session_pids(reap_closed_sessions(sessions_));
    if (auto c = conflict_locked(p.connection_id, p.pid); !c) co_return std::unexpected(c.error());
    for (const auto port : capture_ports) backend_->add_capture_port(port);
    if (auto a = backend_->attach_pid(p.pid); !a) co_return std::unexpected(EngineError::intercept(a.error()));
    backend_name = std::string(backend_->backend_name());
    starting_.push_back(Reservation{p.connection_id, p.pid});
  }
  // Given back unless committed: a failed capture start, a cancelled start.
  ReleaseUnlessCommitted reservation([this, cid = p.connection_id, pid = p.pid] { release_reservation(cid, pid); });

  multipath::MultipathState mp(
      multipath::MultipathConfig{config_.multipath, domain::MultipathPolicy::LowestLatencyFirst});
  if (!p.secondary_relay) (void)mp.set_path_up(1, false);
  if (config_.path_interface) {
    for (std::uint16_t i = 0; i < 2; ++i) {
      boost::system::error_code ec;
      const auto local = sockets[i] ? sockets[i]->local_endpoint(ec) : udp::endpoint{};
      if (!sockets[i] || ec || !local.address().is_v4() || !peers[i] || !peers[i]->is_v4()) continue;
      const auto o = peers[i]->v4_octets();
      const std::uint32_t peer =
          (std::uint32_t{o[0]} << 24) | (std::uint32_t{o[1]} << 16) | (std::uint32_t{o[2]} << 8) | o[3];
      const auto named = config_.path_interface(local.address().to_v4().to_uint(), peer);
      mp.path(i).interface_name = named.label;
      mp.path(i).medium = named.medium;
    }
  }
  auto block = std::make_shared<SessionBlock>(std::move(mp));
  block->started_at = MonoClock::now();
  block->game_name = p.game_name;
  block->relay_addr = *peers[0];
  block->secondary_relay_addr = peers[1];
  block->backend_name = backend_name;
  block->connection_id = p.connection_id;
  block->pid = p.pid;
  block->stats.set_transport_label(hs.label);

  auto outbound = std::make_shared<DatagramChannel>(executor_, kDatagramChannelCapacity);
  auto inbound = std::make_shared<DatagramChannel>(executor_, kDatagramChannelCapacity);
  auto pool = DatagramPool::create(kSessionPoolBuffers, kSessionPoolBufferSize);
  const bool game_addr_unknown = compute_game_addr_unknown(backend_name, game_addr);
  // The capture's thread seals with a keying of its own: a cipher context serves one thread at a time.
  auto sender = std::make_shared<SessionSender>(
      outbound, pool, block, std::move(crypto::TunnelCryptoState::for_initiator(p.connection_id, hs.keys).send),
      crypto_state.connection_id, crypto_state.key_epoch, crypto_state.send_counter, game_addr_unknown, clock_);
  auto migrations = std::make_shared<MigrationChannel>(executor_, kMigrationChannelCapacity);
  auto stop = std::make_shared<SessionStopSignal>(executor_);
  stop->receiver_alive.store(true, std::memory_order_release);  // the loop's wait exists from here on
  {
    std::lock_guard lock(block->command_mutex);
    block->command_tx = migrations;
  }
  std::optional<SocketAddress> primary_local;
  {
    boost::system::error_code ec;
    const auto local = sockets[0]->local_endpoint(ec);
    if (!ec) primary_local = from_endpoint(local);
  }

  // 10. The capture starts on a blocking worker, no engine lock held.
  std::unique_ptr<GameCaptureHandle> capture;
  if (capture_) {
    GameCaptureRequest req{
        p.pid,         game_addr,     game_local_port, outbound, inbound, pool, [stop] { stop->raise(); },
        capture_ports, primary_local, tasks_,          sender,   cid};
    req.hold_lost = [weak = weak_from_this(), block](const std::string& why) {
      if (auto self = weak.lock()) self->record_capture_hold_lost(*block, why);
    };
    auto started = co_await blocking_->run_blocking([this, &req] { return capture_(*backend_, std::move(req)); });
    if (!started) co_return std::unexpected(EngineError::intercept(started.error()));
    capture = std::move(*started);
  }

  SessionLoopParams lp{.crypto = std::move(crypto_state), .paths = std::move(sockets)};
  lp.fallback = std::move(hs.fallback);
  lp.fallback_endpoint = fallback_ep;
  lp.primary_relay = relay_ep;
  lp.secondary_relay = secondary_ep;
  lp.probe_interval = config_.probe_interval;
  lp.keepalive_interval = config_.keepalive_interval;
  lp.drain_budget = config_.drain_timeout;
  lp.fallback_open_timeout = config_.handshake_timeout;
  lp.relay_silence_bound = config_.relay_silence_bound;
  {
    auto in = std::make_shared<RehandshakeInputs>();
    in->static_private = crypto::PrivateKey(to_array32(static_private));
    in->relay_public = p.relay_public_key;
    in->psk = p.session_psk;
    in->token = p.session_token;
    in->connection_id = p.connection_id;
    in->relay = relay_ep;
    in->secondary = secondary_ep;
    in->relay_addr = p.relay;
    in->attempts = attempts;
    in->timeout = config_.handshake_timeout;
    lp.rehandshake = [in = std::shared_ptr<const RehandshakeInputs>(std::move(in))](asio::any_io_executor ex) {
      return rehandshake(in, std::move(ex));
    };
  }
  lp.on_relay_loss = [weak = weak_from_this(), block](const RelayLossOutcome& outcome) {
    if (auto self = weak.lock()) self->record_relay_loss(*block, outcome);
  };
  lp.send_gate = send_gate_;
  lp.outbound = outbound;
  lp.sender = sender;
  lp.inbound = inbound;
  lp.pool = pool;
  lp.migrations = migrations;
  lp.stop = stop;
  lp.block = block;
  lp.capture = std::move(capture);
  lp.game_addr_unknown = game_addr_unknown;
  lp.ignore_stop_for_test = ignore_stop_for_test_;
  lp.hold_outbound_for_test = hold_outbound_for_test_;
  lp.clock = clock_;

  // 11. Commit: the table lock, no wait.
  {
    std::lock_guard table_lock(sessions_mutex_);
    if (refusing_) co_return std::unexpected(EngineError::stopping());  // the reservation is given back
    std::erase_if(starting_, [&](const Reservation& r) { return r.connection_id == p.connection_id; });
    reservation.commit();
    auto task = spawn_session_loop(executor_, std::move(lp));
    sessions_.insert_or_assign(p.connection_id, SessionEntry{block, outbound, stop, task});
  }
  log::info(kEngineLogTarget, "acceleration session started",
            {log::field("cid", cid), log::field("pid", p.pid), log::field("game", p.game_name),
             log::field("relay", to_string(*peers[0])),
             log::field("secondary_relay", peers[1] ? to_string(*peers[1]) : std::string()),
             log::field("backend", backend_name)});
  co_return std::expected<void, EngineError>{};
}

void Engine::record_relay_loss(const SessionBlock& block, const RelayLossOutcome& outcome) {
  ipc::SafetyEvent e;
  e.timestamp_ms = clock_->unix_ms();
  e.event_type = outcome.rekeyed ? std::string(kEventRelayRehandshake) : std::string(kEventRelayLost);
  e.game_id = block.game_name;
  e.game_name = block.game_name;
  e.pid = block.pid;
  e.action = outcome.rekeyed ? std::string(kActionSessionRekeyed) : std::string(kActionRevertedToDirect);
  e.reason =
      outcome.rekeyed ? fmt::format("relay {} answered a new handshake", to_string(block.relay_addr)) : outcome.reason;
  record_session_event(std::move(e));
}

void Engine::record_capture_hold_lost(const SessionBlock& block, const std::string& why) {
  ipc::SafetyEvent e;
  e.timestamp_ms = clock_->unix_ms();
  e.event_type = std::string(kEventCaptureHoldLost);
  e.game_id = block.game_name;
  e.game_name = block.game_name;
  e.pid = block.pid;
  e.action = std::string(kActionNewSocketsDirect);
  e.reason = why;
  record_session_event(std::move(e));
}

void Engine::record_session_event(ipc::SafetyEvent e) {
  std::lock_guard lock(events_mutex_);
  events_.push_back(std::move(e));
  if (events_.size() > kMaxKeptSessionEvents) events_.pop_front();
}

std::vector<ipc::SafetyEvent> Engine::list_session_events() {
  std::lock_guard lock(events_mutex_);
  return {events_.begin(), events_.end()};
}

asio::awaitable<ipc::StatsSnapshot> Engine::stop_removed_session(SessionEntry entry) {
  auto& block = *entry.block;
  const std::string cid = cid_text(block.connection_id);
  entry.outbound_tx.reset();
  block.mark_draining();
  if (entry.stop_tx->receiver_alive.load(std::memory_order_acquire)) entry.stop_tx->raise();
  const MonoTime deadline =
      deadline_after(MonoClock::now(), saturating_sum(config_.drain_timeout, std::chrono::milliseconds(500)));
  if (!co_await entry.task->wait_until(deadline)) {
    log::warn(kEngineLogTarget, "session loop exceeded drain budget; aborting", {log::field("cid", cid)});
    entry.task->abort();
  }
  block.set_state(kStateClosed);
  {
    std::lock_guard lock(backend_mutex_);
    if (auto r = backend_->detach_pid(block.pid); !r) {
      log::warn(kEngineLogTarget, "failed to detach interception",
                {log::field("pid", block.pid), log::field("error", r.error().message())});
    }
  }
  ipc::StatsSnapshot stats = block.stats.snapshot_session_counters();
  log::info(kEngineLogTarget, "acceleration session stopped",
            {log::field("cid", cid), log::field("pid", block.pid), log::Field{"stats", debug_string(stats)}});
  co_return stats;
}

asio::awaitable<std::expected<ipc::StatsSnapshot, EngineError>> Engine::stop_session(std::uint64_t id) {
  auto entry = remove_session(id);
  if (!entry) co_return std::unexpected(entry.error());
  co_return co_await stop_removed_session(std::move(*entry));
}

asio::awaitable<std::expected<SocketAddress, EngineError>> Engine::migrate_session(
    std::uint64_t id, std::uint16_t path_id, std::optional<SocketAddress> new_bind_addr) {
  auto block = find_session_block(id);
  if (!block) co_return std::unexpected(block.error());
  std::shared_ptr<MigrationChannel> tx;
  {
    std::lock_guard lock((*block)->command_mutex);
    tx = (*block)->command_tx;
  }
  using ReplyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                   std::expected<SocketAddress, EngineError>)>;
  auto reply = std::make_shared<ReplyChannel>(co_await asio::this_coro::executor, 1);
  if (!tx || !tx->try_send(boost::system::error_code{}, MigrationCommand{path_id, new_bind_addr, reply})) {
    co_return std::unexpected(EngineError::io(std::make_error_code(std::errc::broken_pipe)));
  }
  auto [ec, result] = co_await reply->async_receive(kTuple);
  if (ec) co_return std::unexpected(EngineError::io(std::make_error_code(std::errc::broken_pipe)));
  co_return result;
}

namespace {
asio::awaitable<void> stop_and_forget_counters(std::shared_ptr<Engine> engine, SessionEntry entry) {
  (void)co_await engine->stop_removed_session(std::move(entry));
}
}  // namespace

asio::awaitable<std::size_t> Engine::stop_all_sessions() {
  auto entries = take_all_sessions();
  const std::size_t n = entries.size();
  if (n == 0) co_return 0;
  auto self = shared_from_this();
  std::vector<asio::awaitable<void>> stops;
  stops.reserve(n);
  for (auto& e : entries) stops.push_back(stop_and_forget_counters(self, std::move(e)));
  // The stops belong to the engine, not to this wait: when the wait is given up (the service's stop deadline),
  // every session still ends its drain, each within its own budget.
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(ex, 1);
  const bool spawned = tasks_->spawn(ex, [stops = std::move(stops), done]() mutable -> asio::awaitable<void> {
    co_await run_all(std::move(stops));
    done->try_send(boost::system::error_code{});
  });
  if (spawned) (void)co_await done->async_receive(kTuple);
  co_return n;
}

}  // namespace tervik::engine
