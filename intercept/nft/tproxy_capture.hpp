#pragma once
// The socket side of the Linux capture for one game: a transparent listener on 127.0.0.1 that the prerouting
// rule hands the game's diverted datagrams to, and per flow one transparent socket bound to the server's address
// and connected to the game, which answers the game as the server and, matching the flow exactly, receives the
// flow's later datagrams straight from the kernel. Datagrams go to the session through the outbound channel and
// the session's replies come back through the reply channel, framed as the per-game capture frames them.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>

#include "intercept/executor_loop.hpp"
#include "intercept/game_capture.hpp"
#include "intercept/intercept_error.hpp"

namespace tervik::intercept {

/// Packets counted by one capture, read while it runs.
struct TproxyCounters {
  std::atomic<std::uint64_t> to_session{0};
  std::atomic<std::uint64_t> to_game{0};
  /// Game datagrams that reached the listener: the first of each flow, and any sent before its socket existed.
  std::atomic<std::uint64_t> via_listener{0};
  std::atomic<std::uint64_t> flows{0};
  /// Datagrams lost: no original destination, a full or closed channel, a flow table at its cap, a failed send.
  std::atomic<std::uint64_t> dropped{0};
};

class TproxyCapture {
 public:
  /// Opens the listener on 127.0.0.1 with an ephemeral port, in the caller's network namespace. Errors:
  /// InsufficientCapabilities when IP_TRANSPARENT is refused, Io otherwise.
  [[nodiscard]] static std::expected<std::unique_ptr<TproxyCapture>, InterceptError> open(
      std::optional<Ipv4Endpoint> fixed, std::shared_ptr<GameDatagramChannel> outbound,
      std::shared_ptr<GameDatagramChannel> replies, std::uint32_t own_mark);
  /// Stops and joins both threads, then closes every socket.
  ~TproxyCapture();
  TproxyCapture(const TproxyCapture&) = delete;
  TproxyCapture& operator=(const TproxyCapture&) = delete;

  [[nodiscard]] std::uint16_t listener_port() const noexcept { return port_; }
  /// Starts the receive loop and the reply thread (their network namespace is the caller's). The loop runs on
  /// `loop` when one is given (one thread, in the caller's namespace: the service's packet thread, which reads the
  /// session's replies too), otherwise on a thread of its own. Io on a failed start.
  [[nodiscard]] std::expected<void, InterceptError> start(const boost::asio::any_io_executor& loop = {});
  [[nodiscard]] const TproxyCounters& counters() const noexcept { return counters_; }
  /// From now on the receiving thread hands each datagram to `handler` itself instead of the outbound channel.
  /// Once only (false after the first).
  bool hand_directly(std::shared_ptr<GameDatagramHandler> handler);
  /// Sends one reply (framed as on the reply channel) to the game from the calling thread; false when dropped.
  bool inject(ByteSpan datagram);

 private:
  struct Flow;
  // Replies name only the server: they go to the flow that last sent to it.
  struct ServerEntry {
    std::atomic<Flow*> latest{nullptr};
  };
  struct Flow {
    sockaddr_in game{};
    sockaddr_in server{};
    int down = -1;
    ServerEntry* entry = nullptr;
  };
  TproxyCapture(int listener, int epoll, int stop, std::uint16_t port, std::optional<Ipv4Endpoint> fixed,
                std::shared_ptr<GameDatagramChannel> outbound, std::shared_ptr<GameDatagramChannel> replies,
                std::uint32_t own_mark);
  void receive_loop();
  // Handles what the epoll set has ready, waiting up to `timeout_ms` for it; false once the stop has come.
  bool pass(int timeout_ms);
  void reply_loop();
  void on_listener();
  void on_flow(Flow& flow);
  Flow* flow_for(const sockaddr_in& game, const sockaddr_in& server);
  // The server entries by key, read by the reply side without a lock: open addressing over twice the flow cap, so
  // a probe always ends; written only by the receiving thread (entry first, then key), cleared only with the capture.
  struct ServerSlot {
    std::atomic<std::uint64_t> key{0};  // the server's key + 1; 0: free
    std::atomic<ServerEntry*> entry{nullptr};
  };
  static constexpr std::size_t kServerSlots = 2 * kMaxGameFlows;
  static std::size_t server_slot(std::uint64_t key) noexcept;
  void publish_server(std::uint64_t key, ServerEntry* entry) noexcept;
  [[nodiscard]] ServerEntry* find_server(std::uint64_t key) const noexcept;
  // `payload` has kEndpointPrefix bytes of room before it, where the server's endpoint is written when the
  // datagrams carry it.
  void to_session(const sockaddr_in& server, std::uint8_t* payload, std::size_t len);

  int listener_;
  int epoll_;
  int stop_;
  std::uint16_t port_;
  std::optional<Ipv4Endpoint> fixed_;
  std::shared_ptr<GameDatagramChannel> outbound_;
  std::shared_ptr<GameDatagramChannel> replies_;
  std::uint32_t own_mark_;
  TproxyCounters counters_;
  // Set once; the holder keeps it alive while the capture runs.
  std::shared_ptr<GameDatagramHandler> handler_holder_;
  std::atomic<GameDatagramHandler*> handler_{nullptr};
  std::mutex handler_mu_;
  // Flows (keyed by game and server endpoint) and server entries are added by the receive thread and read by the
  // reply thread; none is removed while the capture runs, so a flow's socket stays open until the destructor.
  std::mutex flows_mu_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Flow>> flows_;
  std::unordered_map<std::uint64_t, std::unique_ptr<ServerEntry>> servers_;
  std::unique_ptr<ServerSlot[]> server_slots_ = std::make_unique<ServerSlot[]>(kServerSlots);
  std::shared_ptr<ExecutorLoop> loop_;  // the receive loop on the start's executor; none: on receiver_
  std::thread receiver_, replier_;
};

}  // namespace tervik::intercept
