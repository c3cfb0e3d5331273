#pragma once
// The loop of one manual session: the only owner of its sockets, fallback transport and packet protection.
// It forwards the game's datagrams as tunnel frames, hands the relay's Data payloads to injection, answers
// pings, pings the paths, sends keepalives, switches to a port-443 fallback when UDP keeps timing out, moves
// a path to a new socket on request, and on stop flushes what is queued and sends Close.
//
// Each event source is served by its own coroutine, all on one strand, so the state has one owner and a busy
// source cannot starve the others (the strand runs ready handlers in order).
#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/task_group.hpp"
#include "crypto/noise_handshake.hpp"
#include "crypto/tunnel_crypto.hpp"
#include "engine/datagram_channel.hpp"
#include "engine/send_gate.hpp"
#include "engine/session_block.hpp"
#include "engine/session_sender.hpp"
#include "tunnel/masque_transport.hpp"
#include "tunnel/websocket_transport.hpp"

namespace tervik::engine {

/// The largest game datagram whose frame (datagram + 41 bytes) still fits a 65,507-byte UDP payload.
inline constexpr std::size_t kMaxGameDatagram = 65'466;
inline constexpr std::size_t kReceiveBuffer = 65'535;
/// Path 0 Down with this many probe timeouts switches a running session to a port-443 fallback.
inline constexpr std::uint32_t kFallbackProbeTimeouts = 30;
/// While the fallback cannot be opened it is tried on every probe tick, but said once when UDP goes down and then
/// at most once per this interval, with the number of attempts since the last line.
inline constexpr std::chrono::seconds kFallbackLogInterval{10};
inline constexpr std::string_view kDrainingNotice = "DRAINING";
inline constexpr std::string_view kEngineLogTarget = "tervik_svc::engine";

/// Capture of one game, held by the session loop; releasing it stops the capture.
class GameCaptureHandle {
 public:
  virtual ~GameCaptureHandle() = default;
  /// True when the loop may hand the relay's Data payloads to inject_reply on its own thread instead of queuing
  /// them on the inbound channel.
  [[nodiscard]] virtual bool injects_directly() const noexcept { return false; }
  /// Sends one reply to the game now, on the calling thread; false when it was dropped.
  virtual bool inject_reply(ByteSpan reply) {
    (void)reply;
    return false;
  }
};

/// The session's stop signal: a watched boolean. The loop waits on it; the stop raises it.
class SessionStopSignal {
 public:
  explicit SessionStopSignal(boost::asio::any_io_executor ex) : wake_(ex, 1) {}
  void raise() {
    raised_.store(true, std::memory_order_release);
    wake_.try_send(boost::system::error_code{});
  }
  [[nodiscard]] bool raised() const noexcept { return raised_.load(std::memory_order_acquire); }
  /// True while the loop waits on the signal (it has a receiver).
  std::atomic<bool> receiver_alive{false};
  boost::asio::awaitable<void> wait();

 private:
  std::atomic<bool> raised_{false};
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

/// The active port-443 fallback, if any.
struct FallbackTransport {
  std::unique_ptr<tunnel::WebSocketTransport> websocket;
  std::unique_ptr<tunnel::MasqueTransport> masque;
  [[nodiscard]] bool active() const noexcept { return websocket || masque; }
  [[nodiscard]] std::string_view label() const noexcept {
    return websocket ? "websocket_tls" : masque ? "masque_h3" : "udp";
  }
};

/// A new keying of a running session: fresh sockets to its relays (slot 1 only where the session has a secondary
/// relay) and the packet keys of a new handshake.
struct SessionRekey {
  std::array<std::optional<boost::asio::ip::udp::socket>, 2> paths;
  crypto::TransportKeys keys;
};
/// Runs the session's handshake again over fresh sockets, with the start's time-out and attempts, on `ex`.
using SessionRehandshake =
    std::function<boost::asio::awaitable<std::expected<SessionRekey, EngineError>>(boost::asio::any_io_executor ex)>;
/// What became of a session whose relay went silent on every path.
struct RelayLossOutcome {
  bool rekeyed = false;  // false: the session ended and its capture is gone
  std::string reason;    // why it ended; empty when rekeyed
};

struct SessionLoopParams {
  crypto::TunnelCryptoState crypto;
  std::array<std::optional<boost::asio::ip::udp::socket>, 2> paths;
  FallbackTransport fallback;
  std::optional<boost::asio::ip::tcp::endpoint> fallback_endpoint;
  boost::asio::ip::udp::endpoint primary_relay;
  std::optional<boost::asio::ip::udp::endpoint> secondary_relay;
  std::chrono::nanoseconds probe_interval{std::chrono::milliseconds(100)};
  std::chrono::nanoseconds keepalive_interval{std::chrono::seconds(10)};
  std::chrono::nanoseconds drain_budget{std::chrono::seconds(5)};
  /// With every path Down and nothing authentic heard from the relay for this long, the session handshakes
  /// again (`rehandshake`); when that fails it ends and lets the game go direct.
  std::chrono::nanoseconds relay_silence_bound{std::chrono::seconds(3)};
  /// None: a silent relay is never handshaken with again (the session keeps probing).
  SessionRehandshake rehandshake;
  /// Told, on the loop's strand, what became of a silent relay.
  std::function<void(const RelayLossOutcome&)> on_relay_loss;
  /// Bounds the opening of a fallback (TCP connect, WebSocket open) so a blackholed port 443 cannot freeze
  /// the session.
  std::chrono::nanoseconds fallback_open_timeout{std::chrono::seconds(1)};
  std::shared_ptr<SendGate> send_gate;
  std::shared_ptr<DatagramChannel> outbound;
  /// Where the capture hands its datagrams; it queues on `outbound` what it does not send itself. None: the
  /// loop makes one that only queues.
  std::shared_ptr<SessionSender> sender;
  std::shared_ptr<DatagramChannel> inbound;
  /// Lends the buffers of the datagrams put on `inbound`; none: they go on the heap.
  std::shared_ptr<DatagramPool> pool;
  std::shared_ptr<MigrationChannel> migrations;
  std::shared_ptr<SessionStopSignal> stop;
  std::shared_ptr<SessionBlock> block;
  std::unique_ptr<GameCaptureHandle> capture;
  /// Where every timing rule of the loop reads the time (keepalive, probe ticks, arrivals, RTTs, the drain
  /// budget); tests may put a hand-set clock here. Must outlive the loop.
  const Clock* clock = &SystemClock::instance();
  bool game_addr_unknown = false;
  /// Test hook: the loop never sees the stop signal (to exercise the abort at the drain deadline).
  bool ignore_stop_for_test = false;
  /// Test hook: game datagrams stay queued until the stop (to exercise the drain's flush).
  bool hold_outbound_for_test = false;
};

class SessionLoop;

/// A spawned session loop: its end is awaited by the stop, which may abort it.
class SessionTask {
 public:
  /// True once the loop has ended.
  [[nodiscard]] bool finished() const noexcept { return task_.size() == 0; }
  /// Waits until the loop has ended or `deadline` has passed; true when it ended.
  boost::asio::awaitable<bool> wait_until(MonoTime deadline);
  /// Cancels the loop and its branches and releases what they use (sockets, fallback stream, capture), without
  /// waiting: a branch stuck in an operation that ignores cancellation ends as its socket or stream closes.
  void abort();

 private:
  friend std::shared_ptr<SessionTask> spawn_session_loop(boost::asio::any_io_executor ex, SessionLoopParams params);
  SessionTask() = default;
  TaskGroup task_;  // the loop itself; its branches are the loop's own group
};

/// A strand of `ex` whose operations allocate nothing per operation when `ex` is an io_context's executor
/// (the service's workers are one): what the loop and the tasks that carry its datagrams run on.
[[nodiscard]] boost::asio::any_io_executor make_session_strand(const boost::asio::any_io_executor& ex);

/// Spawns the loop on its own strand of `ex`.
[[nodiscard]] std::shared_ptr<SessionTask> spawn_session_loop(boost::asio::any_io_executor ex,
                                                              SessionLoopParams params);

}  // namespace tervik::engine
