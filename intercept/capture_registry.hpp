#pragma once
// Records shared by capture supervision, game-process routing and both datapaths: the capture
// configuration, and the registry of games registered for capture, routed processes, sessions kept armed
// for games that have sent no traffic yet, and per-interface prewarm bookkeeping. The operations on the
// registry belong to capture supervision; this file holds the records and the registry's own state.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/clock.hpp"
#include "common/siphash.hpp"
#include "intercept/path_preference.hpp"
#include "intercept/session_seams.hpp"
#include "platform/process_list.hpp"

namespace tervik::intercept {

struct CaptureConfig {
  /// UDP ports the datapath never diverts.
  std::vector<std::uint16_t> excluded_ports{53, 80, 443, 853};
  /// Non-zero: the WinDivert capture includes loopback traffic.
  std::uint8_t windivert_option = 0;
  /// Non-zero: special-purpose ranges are left out of the capture filter; sent with every REGISTER_PID.
  std::uint8_t callout_option = 0;
};

struct GameCaptureSpec {
  std::string profile_id;
  std::shared_ptr<const ProcessRules> process_rules;
  /// The game's own UDP ports whose packets the datapath passes through.
  std::vector<std::uint16_t> exclude_ports;
  /// The region of the game's catalog, when it names one.
  std::optional<std::string> region;
  /// The version of the game's compiled profile.
  std::uint64_t profile_version = 0;
};

struct ArmedSession {
  MonoTime armed_at;
  SessionHandle session;
  RouteInterface interface;
  bool had_first_legs = false;
};

struct GameCaptureEntry {
  GameCaptureSpec spec;
  /// The game's choice of a second path interface, handed over with its profile's preferences; none until
  /// then, and capture supervision leaves the bindings of its sessions alone.
  std::shared_ptr<const SecondaryPathPreference> multi_internet;
  std::optional<ArmedSession> armed;
  std::optional<ArmedSession> standby;
  std::shared_ptr<SessionFactory> session_factory;
};

struct RoutedProcess {
  std::uint32_t pid = 0;
  std::string profile_id;
  /// Image path and creation time as the process query returned them.
  platform::ProcessImage facts{};
  SessionHandle session;
  bool adopted_armed = false;
};

struct FirstLegCacheEntry {
  MonoTime recorded_at;
  std::vector<routing::FirstLegSample> first_legs;
};
using FirstLegCache = std::map<RouteInterface, FirstLegCacheEntry>;

class CaptureRegistry {
 public:
  /// Everything guarded by `mutex`.
  struct State {
    std::map<std::string, GameCaptureEntry> games;
    std::uint64_t games_changes = 0;  // one more each time a game is added, replaced or removed
    std::map<std::uint32_t, RoutedProcess> processes;
    FirstLegCache first_leg_cache;
    std::set<RouteInterface> prewarm_in_flight;
    std::map<RouteInterface, MonoTime> last_prewarm;
  };

  /// Draws the session-id keys at random.
  CaptureRegistry(boost::asio::any_io_executor runtime, std::shared_ptr<InterfaceSource> interface_source,
                  CaptureConfig config);

  [[nodiscard]] const boost::asio::any_io_executor& runtime() const noexcept { return runtime_; }
  [[nodiscard]] InterfaceSource& interface_source() const noexcept { return *interface_source_; }
  [[nodiscard]] const CaptureConfig& config() const noexcept { return config_; }
  [[nodiscard]] const SipKey& id_keys() const noexcept { return id_keys_; }

  /// Takes the registry lock; the lock must not be held together with a datapath's slot lock.
  [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  /// Valid only while the lock from `lock()` is held.
  [[nodiscard]] State& state_locked() noexcept { return state_; }

 private:
  boost::asio::any_io_executor runtime_;
  std::shared_ptr<InterfaceSource> interface_source_;
  CaptureConfig config_;
  SipKey id_keys_;
  std::mutex mutex_;
  State state_;
};

/// Session id of a process-triggered start: 16 lower-case hex digits of SipHash-1-3 (registry keys) over
/// pid u32, start time u64, interface index u32 and local address u32, all little-endian.
/// Walks the routed processes in table order and, for each whose game has a second-path preference, pairs its
/// session with the interface `choices` made for that preference against the default route's interface (none
/// while there is no default route: index 0). Processes of games without a preference are skipped. The caller
/// holds the registry lock and hands each chosen interface to its session.
[[nodiscard]] std::vector<PathMatch> match_path_interfaces(const CaptureRegistry::State& state,
                                                           const RouteInterface& default_route,
                                                           const SecondaryChoices& choices);

[[nodiscard]] std::string process_session_id(const SipKey& keys, std::uint32_t pid, std::uint64_t start_time,
                                             std::uint32_t if_index, std::uint32_t local_addr);

}  // namespace tervik::intercept
