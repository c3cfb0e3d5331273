#pragma once
// The Linux interception backend: a manual session's game is captured with an nftables table of its own, the
// shared fwmark rule and local route, a cgroup v2 leaf for the sockets the game opens later, and a transparent
// listener with per-flow sockets. Everything it adds to the machine is removed when the capture's guard is
// dropped, and everything a crashed service left is removed when a backend is built.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>

#include "intercept/interception_backend.hpp"
#include "intercept/nft/capture_cgroup.hpp"

namespace tervik::intercept {

struct NftTproxyOptions {
  /// Also divert datagrams to 127.0.0.0/8 (a bench probing over loopback asks for it).
  bool include_loopback = false;
  /// Place the game in a cgroup leaf so that sockets it opens later are captured too (only when the session
  /// names no local port).
  bool use_cgroup = true;
  /// The folder below the cgroup2 root that holds the leaves (tests give each process its own).
  std::string cgroup_folder{kCgroupFolder};
  /// Where each capture's receive loop runs (TproxyCapture::start); none: a thread of its own.
  boost::asio::any_io_executor loop;
};

/// Whether this machine and process can run the backend now: CAP_NET_ADMIN, nftables reachable, cgroup v2
/// mounted. The error carries the Linux variant's text.
[[nodiscard]] std::expected<void, InterceptError> nft_tproxy_available();

/// Removes what a crashed service left: in the caller's network namespace every table of ours that no live socket
/// owns, and the fwmark rule and route unless a live table still needs them; and every cgroup leaf of ours whose
/// service is gone, whatever its namespace. What was removed, for the log. Errors are the first failure's text.
struct StaleCaptureState {
  std::size_t tables = 0;
  std::size_t routes = 0;
  std::size_t cgroups = 0;
  /// Tables of a running service in this namespace, left alone.
  std::size_t live_tables = 0;
};
[[nodiscard]] std::expected<StaleCaptureState, std::string> remove_stale_capture_state(
    std::string_view cgroup_folder = kCgroupFolder);

/// The UDP ports whose sockets `pid` holds, read from its own view of /proc (its network namespace), sorted.
/// ProcessNotFound when the process is gone.
[[nodiscard]] std::expected<std::vector<std::uint16_t>, InterceptError> process_udp_ports(std::uint32_t pid);

/// This machine's capture rules as the debug screen shows them: our nftables tables, and our `ip rule` entries.
struct CaptureRulesText {
  std::string nft_rules;
  std::string ip_rules;
};
[[nodiscard]] CaptureRulesText capture_rules_text();

class NftTproxyBackend final : public InterceptionBackend {
 public:
  explicit NftTproxyBackend(std::uint32_t own_pid, NftTproxyOptions options = {});
  ~NftTproxyBackend() override;

  [[nodiscard]] std::string_view backend_name() const override { return kNftTproxyBackendName; }
  [[nodiscard]] std::expected<void, InterceptError> attach_pid(std::uint32_t pid) override;
  [[nodiscard]] std::expected<void, InterceptError> detach_pid(std::uint32_t pid) override;
  void add_capture_port(std::uint16_t port) override;
  /// Starts the capture of `pid`'s UDP: its current sockets by port (only `local_port` when given, never an
  /// excluded port), and with no local port also the sockets it opens later, through a cgroup leaf. Errors: Io
  /// "game_addr <address> is a loopback address, which the Linux capture never sees" for a server on 127.0.0.0/8
  /// (unless `include_loopback`) or ::1; Io "IPv6 game flow is unsupported"; Io "game has no exclusively owned eligible
  /// UDP port" when a local port is given that the game does not hold, or when the game holds no eligible port and no
  /// cgroup can be used; ProcessNotFound; InsufficientCapabilities; Cgroup; Io with nft's or the kernel's text.
  [[nodiscard]] std::expected<StartedGameCapture, InterceptError> start_game_capture_op(
      std::uint32_t pid, const GameServerAddress& server, std::optional<std::uint16_t> local_port,
      std::shared_ptr<GameDatagramChannel> outbound, std::span<const std::uint16_t> excluded_ports) override;

  [[nodiscard]] bool is_attached(std::uint32_t pid) const { return pids_.contains(pid); }
  /// Captures running now.
  [[nodiscard]] std::size_t capture_count() const;

 private:
  std::unordered_set<std::uint32_t> pids_;
  std::unordered_set<std::uint16_t> ports_;
  std::uint32_t own_pid_;
  NftTproxyOptions options_;
  // Captures end on the session's threads, possibly after the backend is gone.
  std::shared_ptr<std::atomic<std::size_t>> captures_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace tervik::intercept
