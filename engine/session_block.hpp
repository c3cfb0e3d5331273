#pragma once
// The shared record of one manual session: what the session loop publishes and IPC status reads. Created by
// the session start, shared by the table entry, the loop and the start.
#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "common/socket_address.hpp"
#include "engine/engine_error.hpp"
#include "engine/session_stats.hpp"

namespace tervik::engine {

inline constexpr std::uint8_t kStateActive = 0, kStateDraining = 1, kStateClosed = 2;

/// A request to move a path to a new local socket, with the one-shot reply.
struct MigrationCommand {
  std::uint16_t path_id = 0;
  std::optional<SocketAddress> local_addr;
  std::shared_ptr<boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                     std::expected<SocketAddress, EngineError>)>>
      reply;
};
using MigrationChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, MigrationCommand)>;
inline constexpr std::size_t kMigrationChannelCapacity = 16;

struct SessionBlock {
  SessionStats stats;
  std::string game_name;
  MonoTime started_at{};
  SocketAddress relay_addr;
  std::optional<SocketAddress> secondary_relay_addr;
  std::string backend_name;
  std::uint64_t connection_id = 0;
  std::uint32_t pid = 0;
  std::atomic<std::uint8_t> state{kStateActive};
  /// Times a waiting branch of the loop woke up. An idle session adds next to nothing; a number that grows
  /// without traffic is a spin.
  std::atomic<std::uint64_t> loop_wakeups{0};

  /// Handshakes run again because the relay went silent on every path, and the one that could not be: why the
  /// session then ended (empty while it runs).
  std::atomic<std::uint64_t> rehandshakes{0};
  mutable std::mutex end_mutex;
  std::string end_reason;  // under end_mutex

  mutable std::mutex command_mutex;
  std::shared_ptr<MigrationChannel> command_tx;  // under command_mutex

  explicit SessionBlock(std::optional<multipath::MultipathState> mp) : stats(std::move(mp)) {}

  [[nodiscard]] std::uint8_t load_state() const noexcept { return state.load(std::memory_order_acquire); }
  void set_state(std::uint8_t s) noexcept { state.store(s, std::memory_order_release); }
  /// Only forward: a closed session stays closed.
  void mark_draining() noexcept {
    std::uint8_t cur = load_state();
    while (cur < kStateDraining && !state.compare_exchange_weak(cur, kStateDraining)) {
    }
  }
};

}  // namespace tervik::engine
