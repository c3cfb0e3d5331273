#pragma once
// The owner of manual game sessions: the session table with its conflict rules, the interception backend
// behind its lock, the service-wide probe gate, and the start, stop and migration of sessions.
//
// Lock order: the session table before the backend; the table before a block's own locks. No lock is held
// across a wait, nor while work that may block runs: a start reserves its id and pid in the table, starts the
// capture on the blocking executor with no lock held, then commits the session or gives the reservation back.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/task_group.hpp"
#include "engine/config.hpp"
#include "engine/manual_session_engine.hpp"
#include "engine/send_gate.hpp"
#include "engine/session_block.hpp"
#include "engine/session_loop.hpp"
#include "intercept/intercept_error.hpp"
#include "intercept/interception_backend.hpp"

namespace tervik {
class BlockingExecutor;
}

namespace tervik::engine {

/// What the per-game capture is given: the game, the session's two datagram channels (capture -> loop,
/// loop -> injection), a way to stop the session, the tunnel's own ports (never captured) and the local
/// address of the primary tunnel socket, and the group the capture's own tasks join (the engine's).
struct GameCaptureRequest {
  std::uint32_t pid = 0;
  std::optional<SocketAddress> game_addr;
  std::optional<std::uint16_t> game_local_port;
  std::shared_ptr<DatagramChannel> outbound;
  std::shared_ptr<DatagramChannel> inbound;
  /// The session's buffers: the capture lends from it for what it puts on `outbound`.
  std::shared_ptr<DatagramPool> pool;
  std::function<void()> stop_session;
  std::vector<std::uint16_t> capture_ports;
  std::optional<SocketAddress> primary_local_addr;
  std::shared_ptr<TaskGroup> tasks;
  /// Where the capture hands the game's datagrams: sent on the handing thread when it can be, otherwise put
  /// on `outbound`.
  std::shared_ptr<SessionSender> sender;
  /// The session's connection id as its log events carry it.
  std::string cid;
  /// Told, on any thread, when the capture loses part of its hold on the game (the reason): its session's event.
  std::function<void(const std::string&)> hold_lost;
};

/// Starts the capture of one game; it may block. Runs on a worker of the engine's blocking executor with no
/// engine lock held, so of the backend it may call only `start_game_capture_op`, which keeps no bookkeeping.
/// The capture runs while the handle is held.
using GameCaptureStarter = std::function<std::expected<std::unique_ptr<GameCaptureHandle>, intercept::InterceptError>(
    intercept::InterceptionBackend& backend, GameCaptureRequest request)>;

/// A table entry: the block, a sender of the outbound channel, the stop signal and the loop's task.
struct SessionEntry {
  std::shared_ptr<SessionBlock> block;
  std::shared_ptr<DatagramChannel> outbound_tx;
  std::shared_ptr<SessionStopSignal> stop_tx;
  std::shared_ptr<SessionTask> task;
};

class Engine final : public ManualSessionEngine, public std::enable_shared_from_this<Engine> {
 public:
  /// `blocking` runs the capture starts; none: the engine keeps one worker thread of its own.
  [[nodiscard]] static std::shared_ptr<Engine> new_engine(boost::asio::any_io_executor executor, EngineConfig config,
                                                          std::unique_ptr<intercept::InterceptionBackend> backend,
                                                          GameCaptureStarter capture,
                                                          std::shared_ptr<BlockingExecutor> blocking = nullptr);

  // ManualSessionEngine.
  boost::asio::awaitable<std::expected<void, EngineError>> start_session(
      SessionParams params, std::optional<SocketAddress> game_addr,
      std::optional<std::uint16_t> game_local_port) override;
  boost::asio::awaitable<std::expected<ipc::StatsSnapshot, EngineError>> stop_session(std::uint64_t id) override;
  boost::asio::awaitable<std::expected<SocketAddress, EngineError>> migrate_session(
      std::uint64_t id, std::uint16_t path_id, std::optional<SocketAddress> new_bind_addr) override;
  [[nodiscard]] std::vector<ipc::SessionStatus> snapshot_sessions() override;
  [[nodiscard]] std::vector<ipc::PhysicalInterfaceStatus> list_interface_status() override;
  boost::asio::awaitable<std::size_t> stop_all_sessions() override;
  /// What became of sessions whose relay went silent on every path, oldest first (the newest 128 are kept).
  [[nodiscard]] std::vector<ipc::SafetyEvent> list_session_events() override;

  /// From now on every start is refused, and one in progress gives its reservation back instead of committing.
  /// Sessions already in the table are left to `stop_all_sessions`.
  void refuse_new_sessions();
  /// Cancels the engine's own tasks still running (capture bridges, stop tasks) and waits until they ended.
  boost::asio::awaitable<void> stop_tasks();

  /// A key passes at most once per gate window, and none within a window after a probe.
  [[nodiscard]] bool gate_try_pass(std::uint32_t key);
  /// A live (active or draining) session, or a start not yet committed, with the id, then one with the pid.
  [[nodiscard]] std::expected<void, EngineError> check_session_conflict(std::uint64_t connection_id, std::uint32_t pid);
  [[nodiscard]] std::string backend_name();
  [[nodiscard]] std::expected<std::shared_ptr<SessionBlock>, EngineError> find_session_block(std::uint64_t id);
  [[nodiscard]] std::expected<SessionEntry, EngineError> remove_session(std::uint64_t id);
  [[nodiscard]] std::vector<SessionEntry> take_all_sessions();
  /// Drains and ends one removed session; always gives its final counters.
  boost::asio::awaitable<ipc::StatsSnapshot> stop_removed_session(SessionEntry entry);

  [[nodiscard]] const EngineConfig& config() const noexcept { return config_; }
  [[nodiscard]] const std::shared_ptr<SendGate>& send_gate() const noexcept { return send_gate_; }
  /// Test hook: loops started from now on ignore their stop signal.
  void set_ignore_stop_for_test(bool on) { ignore_stop_for_test_ = on; }
  /// Test hook: loops started from now on leave game datagrams queued until their stop.
  void set_hold_outbound_for_test(bool on) { hold_outbound_for_test_ = on; }
  /// Test hook: the send gate, and loops started from now on, read the time from `clock`, which must outlive
  /// them. Set it before any session starts: the gate compares instants stamped by the loops' probes.
  void set_clock_for_test(const Clock* clock) { clock_ = clock; }
  /// Test hook: the backend, under its lock.
  template <class F>
  auto with_backend_for_test(F&& f) {
    std::lock_guard lock(backend_mutex_);
    return f(*backend_);
  }

 private:
  Engine(boost::asio::any_io_executor executor, EngineConfig config,
         std::unique_ptr<intercept::InterceptionBackend> backend, GameCaptureStarter capture,
         std::shared_ptr<BlockingExecutor> blocking);
  using SessionTable = std::map<std::uint64_t, SessionEntry>;
  /// A start between its reservation and its commit.
  struct Reservation {
    std::uint64_t connection_id;
    std::uint32_t pid;
  };
  [[nodiscard]] std::expected<void, EngineError> conflict_locked(std::uint64_t connection_id,
                                                                 std::uint32_t pid) const;  // table lock held
  /// Gives back a reservation that was not committed and detaches its process.
  void release_reservation(std::uint64_t connection_id, std::uint32_t pid);
  [[nodiscard]] static std::vector<std::uint32_t> reap_closed_sessions(SessionTable& table);
  void detach_closed_session_pids(const std::vector<std::uint32_t>& pids);  // backend lock held
  void record_relay_loss(const SessionBlock& block, const RelayLossOutcome& outcome);
  void record_capture_hold_lost(const SessionBlock& block, const std::string& why);
  void record_session_event(ipc::SafetyEvent e);

  boost::asio::any_io_executor executor_;
  EngineConfig config_;
  std::shared_ptr<SendGate> send_gate_;
  std::mutex sessions_mutex_;
  SessionTable sessions_;
  std::vector<Reservation> starting_;  // under the table lock
  bool refusing_ = false;              // under the table lock
  std::mutex backend_mutex_;
  std::unique_ptr<intercept::InterceptionBackend> backend_;
  GameCaptureStarter capture_;
  std::shared_ptr<BlockingExecutor> blocking_;
  std::shared_ptr<TaskGroup> tasks_ = std::make_shared<TaskGroup>();  // stop tasks and capture bridges
  bool ignore_stop_for_test_ = false;
  bool hold_outbound_for_test_ = false;
  const Clock* clock_ = &SystemClock::instance();  // the gate's and the session loops'
  std::mutex events_mutex_;                        // independent of the others, held only to add or copy
  std::deque<ipc::SafetyEvent> events_;
};

/// The session events of a silent relay: handshaken again, or given up with the game sent direct.
inline constexpr std::string_view kEventRelayRehandshake = "relay_rehandshake";
inline constexpr std::string_view kActionSessionRekeyed = "session_rekeyed";
inline constexpr std::string_view kEventRelayLost = "relay_lost";
inline constexpr std::string_view kActionRevertedToDirect = "reverted_to_direct";
/// The session event of a capture that lost its hold on the game: the sockets it opens from then on go direct.
inline constexpr std::string_view kEventCaptureHoldLost = "capture_hold_lost";
inline constexpr std::string_view kActionNewSocketsDirect = "new_sockets_direct";
inline constexpr std::size_t kMaxKeptSessionEvents = 128;

/// The game-address rule of the data frames' flag: set for the flow-correlating backends when the start
/// gives no complete game address.
[[nodiscard]] bool compute_game_addr_unknown(std::string_view backend_name,
                                             const std::optional<SocketAddress>& game_addr);

/// The port-443 endpoint: the requested fallback, else the relay's address with port 443.
[[nodiscard]] SocketAddress fallback_endpoint_for(const SocketAddress& relay,
                                                  const std::optional<SocketAddress>& fallback);

}  // namespace tervik::engine
