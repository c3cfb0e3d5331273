#pragma once
// What capture supervision asks of the layers above it: the relay sessions it arms and hands to routed game
// processes, the factory that starts them, the per-interface handles a session binds its paths to, and a
// game's process rules. Session
// supervision and the routing hub implement these; every call returns at once (work that takes time runs on the
// caller's runtime, never on the thread that asks).
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "routing/route_policy_records.hpp"

namespace tervik::intercept {

class FlowSinkFactory;

/// {local IPv4 address, interface index} of the default IPv4 route; index 0 means no default route.
struct RouteInterface {
  std::uint32_t local_addr = 0;
  std::uint32_t if_index = 0;
  friend auto operator<=>(const RouteInterface&, const RouteInterface&) = default;
};

/// Path choice of the routing hub: the primary interface (index, optional name) and the secondary index.
struct PathChoice {
  std::uint32_t primary_index = 0;
  std::optional<std::string> primary_name;
  std::uint32_t secondary_index = 0;
};

/// The parameter block of one session start.
struct SessionStartParams {
  std::string id;
  std::string profile_id;
  /// The region of the game's catalog, when it names one.
  std::optional<std::string> region;
  /// The version of the game's compiled profile.
  std::uint64_t profile_version = 0;
  RouteInterface interface;
  std::optional<PathChoice> path_choice;
  std::optional<std::string> previous_label;
  bool armed = false;
  /// First legs measured on the interface ahead of need; the session's plan request carries them.
  std::vector<routing::FirstLegSample> first_legs;
};

/// A game's process rules as game detection compiles them from its profile; capture only asks them.
class ProcessRules {
 public:
  virtual ~ProcessRules() = default;
  /// True when the full image path names one of the game's executables in one of its expected origins.
  [[nodiscard]] virtual bool matches_image_path(std::string_view image_path) const = 0;
  /// True when the arguments mark a dedicated server, whose traffic is never routed.
  [[nodiscard]] virtual bool is_dedicated_server(std::span<const std::string> arguments) const = 0;
};

/// Per-interface handle a session receives for a path on that interface.
class InterfaceHandle {
 public:
  virtual ~InterfaceHandle() = default;
  /// The interface the handle binds to; 0 for the neutral handle that binds to none.
  [[nodiscard]] virtual std::uint32_t if_index() const = 0;
};

/// The routing hub's source of per-interface handles.
class InterfaceSource {
 public:
  virtual ~InterfaceSource() = default;
  /// The handle for a path on `if_index`; index 0 yields the neutral handle.
  [[nodiscard]] virtual std::unique_ptr<InterfaceHandle> handle_for_interface(std::uint32_t if_index) = 0;
};

/// One relay session as capture holds it: armed for a game, adopted by its routed process, replaced, closed.
class GameSession {
 public:
  virtual ~GameSession() = default;
  /// The session's label, handed to a session that replaces it; none before the session has one.
  [[nodiscard]] virtual std::optional<std::string> label() const = 0;
  /// A copy of the first-leg measurements the session holds.
  [[nodiscard]] virtual std::vector<routing::FirstLegSample> first_legs() const = 0;
  /// True once the session has an established current session (it is ready for game traffic).
  [[nodiscard]] virtual bool has_current_session() const = 0;
  /// Game traffic took the session over: its waiters wake.
  virtual void mark_taken_over() = 0;
  /// Rebinds the session's paths after a preference or route change; without a default route both are absent.
  virtual void update_binding(const std::optional<PathChoice>& choice, std::unique_ptr<InterfaceHandle> secondary) = 0;
  /// Starts closing the session; returns at once.
  virtual void close() = 0;
  /// A factory of flow sinks feeding this session, for the datapath's process table of a routed process.
  [[nodiscard]] virtual std::unique_ptr<FlowSinkFactory> flow_sinks() = 0;
};
using SessionHandle = std::shared_ptr<GameSession>;

/// The factory through which every session start of one game goes.
class SessionFactory {
 public:
  virtual ~SessionFactory() = default;
  /// Starts a session bound to `primary` (and `secondary` when the path choice names a second interface); the
  /// start runs on the caller's runtime and this returns its handle at once.
  [[nodiscard]] virtual SessionHandle start_session(const SessionStartParams& params,
                                                    std::unique_ptr<InterfaceHandle> primary,
                                                    std::unique_ptr<InterfaceHandle> secondary) = 0;
};

}  // namespace tervik::intercept
