#pragma once
// The object through which the engine of manual sessions reaches interception: it attaches and detaches
// game processes, adds capture ports and reports its name. The engine serialises every call.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "intercept/datapath.hpp"
#include "intercept/game_capture.hpp"
#include "intercept/intercept_error.hpp"

namespace tervik::intercept {

class InterceptionBackend {
 public:
  virtual ~InterceptionBackend() = default;
  /// The name of the capture backend behind it, as the status reports it.
  [[nodiscard]] virtual std::string_view backend_name() const = 0;
  /// Never fails; the error is part of the signature so other mechanisms can report one.
  [[nodiscard]] virtual std::expected<void, InterceptError> attach_pid(std::uint32_t pid) = 0;
  /// Never fails; detaching a pid that was never attached changes nothing.
  [[nodiscard]] virtual std::expected<void, InterceptError> detach_pid(std::uint32_t pid) = 0;
  virtual void add_capture_port(std::uint16_t port) = 0;
  /// A per-game capture of the engine's own (no part of the service starts one).
  [[nodiscard]] virtual std::expected<StartedGameCapture, InterceptError> start_game_capture_op(
      std::uint32_t pid, const GameServerAddress& server, std::optional<std::uint16_t> local_port,
      std::shared_ptr<GameDatagramChannel> outbound, std::span<const std::uint16_t> excluded_ports) = 0;
};

/// The one implementation the service builds: bookkeeping of attached pids, capture ports and per-process
/// flow records.
class WinDivertBackend final : public InterceptionBackend {
 public:
  WinDivertBackend(std::uint32_t own_pid, std::chrono::milliseconds duration,
                   std::string_view backend_name = kWinDivertBackendName)
      : own_pid_(own_pid), duration_(duration), backend_name_(backend_name) {}

  [[nodiscard]] std::string_view backend_name() const override { return backend_name_; }
  [[nodiscard]] std::expected<void, InterceptError> attach_pid(std::uint32_t pid) override;
  [[nodiscard]] std::expected<void, InterceptError> detach_pid(std::uint32_t pid) override;
  void add_capture_port(std::uint16_t port) override;
  [[nodiscard]] std::expected<StartedGameCapture, InterceptError> start_game_capture_op(
      std::uint32_t pid, const GameServerAddress& server, std::optional<std::uint16_t> local_port,
      std::shared_ptr<GameDatagramChannel> outbound, std::span<const std::uint16_t> excluded_ports) override;

  /// Records a flow of `pid` under `flow_id`; detaching the pid drops it.
  void note_flow(std::uint64_t flow_id, std::uint32_t pid);

  [[nodiscard]] bool is_attached(std::uint32_t pid) const { return pids_.contains(pid); }
  [[nodiscard]] bool has_capture_port(std::uint16_t port) const { return ports_.contains(port); }
  [[nodiscard]] std::size_t flow_count() const { return flows_.size(); }
  [[nodiscard]] std::uint32_t own_pid() const { return own_pid_; }
  [[nodiscard]] std::chrono::milliseconds duration() const { return duration_; }

 private:
  struct FlowRecord {
    std::uint32_t pid;
  };
  std::unordered_set<std::uint16_t> ports_;
  std::unordered_set<std::uint32_t> pids_;
  std::unordered_map<std::uint64_t, FlowRecord> flows_;
  std::uint32_t own_pid_;
  std::chrono::milliseconds duration_;
  std::string_view backend_name_;
};

/// Builds the backend the service hands to the engine (the service passes 120 s).
[[nodiscard]] std::unique_ptr<InterceptionBackend> new_windivert_backend(std::uint32_t own_pid,
                                                                        std::chrono::milliseconds duration);

}  // namespace tervik::intercept
