#pragma once
// Per-game capture: a NETWORK handle of its own over one game process's exclusively owned UDP ports, moving the
// game's datagrams to a session through one channel and injecting the session's replies from another. The
// library is loaded at run time, only from the program's own folder or an absolute install path.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "intercept/capture_filter.hpp"
#include "intercept/intercept_error.hpp"
#include "intercept/udp_owner_table.hpp"
#include "platform/divert_library.hpp"
#include "platform/thread_channel.hpp"

namespace tervik::intercept {

/// Datagrams between the capture and the session: without a fixed destination each starts with the server's
/// IPv4 address (4 bytes) and port (2 bytes, big-endian).
using GameDatagramChannel = platform::BoundedChannel<Bytes>;
inline constexpr std::size_t kGameReplyChannelCapacity = 1024;
inline constexpr std::size_t kMaxGameFlows = 1024;
inline constexpr std::size_t kEndpointPrefix = 6;

struct Ipv4Endpoint {
  Ipv4Bytes addr{};
  std::uint16_t port = 0;
};
struct Ipv6Endpoint {
  std::array<std::uint8_t, 16> addr{};
  std::uint16_t port = 0;
};
using GameServerAddress = std::variant<std::monostate, Ipv4Endpoint, Ipv6Endpoint>;

/// Where the library may come from: the program's folder and an absolute install path. Nothing else is tried.
struct DivertLibraryLocations {
  std::optional<std::filesystem::path> program_dir;
  std::filesystem::path install_path = "/opt/halvora/WinDivert.dll";
};
/// The program's own folder (from /proc/self/exe), when it can be determined.
[[nodiscard]] std::optional<std::filesystem::path> program_directory();
[[nodiscard]] std::vector<std::filesystem::path> divert_library_candidates(const DivertLibraryLocations& where);

struct GameCaptureOptions {
  DivertLibraryLocations library{program_directory()};
  UdpTableSource owner_table = system_udp_table();
};

/// Takes game datagrams on the capture's own receiving thread, framed as on the outbound channel and borrowed for
/// the call: the datagram then crosses no other thread on its way out. Never blocks.
class GameDatagramHandler {
 public:
  virtual ~GameDatagramHandler() = default;
  /// False when the datagram was dropped.
  virtual bool take_game_datagram(ByteSpan datagram) = 0;
};

/// A running capture; dropping it stops it: running flag cleared, the handle shut down, the reply channel closed,
/// both threads joined, and only then the handle closed.
class GameCaptureGuard {
 public:
  virtual ~GameCaptureGuard() = default;
  /// From now on hands each game datagram to `handler` on the capture's receiving thread instead of queuing it on
  /// the outbound channel (what was queued before stays there). Called once; the handler lives as long as the
  /// capture. False when the capture cannot: the channel keeps carrying every datagram.
  virtual bool hand_directly(std::shared_ptr<GameDatagramHandler> handler) {
    (void)handler;
    return false;
  }
  /// True when inject_reply may be used: a reply then reaches the game from the caller's thread, with no hop
  /// through the reply channel's thread.
  [[nodiscard]] virtual bool injects_directly() const noexcept { return false; }
  /// Sends one reply, framed as on the reply channel, to the game now, on the caller's thread; false when it was
  /// dropped (or the capture does not inject directly). Never blocks; safe beside the reply channel's thread.
  virtual bool inject_reply(ByteSpan reply) {
    (void)reply;
    return false;
  }
  /// Tells `listener`, once and on a thread of the capture (at once on the caller's when it has already happened),
  /// that the running capture lost part of its hold on the game, with the reason. A capture that cannot lose any
  /// never calls it.
  virtual void on_hold_lost(std::function<void(const std::string&)> listener) { (void)listener; }
};

/// A started capture: the guard whose drop stops it, and the channel the session's replies go into for
/// injection. Both live as long as the session keeps them.
struct StartedGameCapture {
  std::unique_ptr<GameCaptureGuard> guard;
  std::shared_ptr<GameDatagramChannel> replies;
};

/// Starts the capture. Every failure is an Io error, returned before any thread starts: "WinDivert.dll not found.
/// Please ensure WinDivert is installed.", "WinDivert.dll missing required export symbols", "IPv6 game flow is
/// unsupported", "game has no exclusively owned eligible UDP port", an owner-table text or a system error.
[[nodiscard]] std::expected<StartedGameCapture, InterceptError> start_windivert_game_capture(
    std::uint32_t pid, const GameServerAddress& server, std::optional<std::uint16_t> local_port,
    std::shared_ptr<GameDatagramChannel> outbound, std::span<const std::uint16_t> excluded_ports,
    const GameCaptureOptions& options = {});

}  // namespace tervik::intercept
