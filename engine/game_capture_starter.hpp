#pragma once
// The per-game capture the service hands to the engine: the interception layer's capture, whose channels
// belong to its OS threads, bridged to the session loop's channels.
#include <span>

#include "engine/engine.hpp"
#include "intercept/game_capture.hpp"

namespace tervik::engine {

/// Starts the interception layer's capture of one game (the backend's operation, or a test's with its own
/// options).
using GameCaptureOp = std::function<std::expected<intercept::StartedGameCapture, intercept::InterceptError>(
    intercept::InterceptionBackend& backend, std::uint32_t pid, const intercept::GameServerAddress& server,
    std::optional<std::uint16_t> local_port, std::shared_ptr<intercept::GameDatagramChannel> outbound,
    std::span<const std::uint16_t> excluded_ports)>;

/// The backend's own `start_game_capture_op`.
[[nodiscard]] GameCaptureOp backend_game_capture_op();

/// A starter that runs `op` and bridges its channels to the session's: one thread hands the game's datagrams
/// to the session's sender (which seals and sends them on that thread when it can), one coroutine, a member of the
/// request's task group, moves the session's replies to injection. A full channel drops the datagram (the loop and
/// injection are never waited on). Releasing the handle stops the capture first, then the bridge. Fails with "the
/// service is stopping" once the group is closed.
[[nodiscard]] GameCaptureStarter bridged_game_capture(boost::asio::any_io_executor executor,
                                                      GameCaptureOp op = backend_game_capture_op());

/// The outbound bridge's work, on a thread of its own: each game datagram of `from` handed to the session's
/// sender, until `from` is closed and empty.
void bridge_game_datagrams(intercept::GameDatagramChannel& from, SessionSender& to);
/// The reply bridge's work: each datagram of the loop's channel written into `to_injection`, until either
/// channel is closed or the task is cancelled.
boost::asio::awaitable<void> bridge_replies(std::shared_ptr<DatagramChannel> from_loop,
                                            std::shared_ptr<intercept::GameDatagramChannel> to_injection);

/// For this build without a divert engine: a session starts without a capture and carries no game traffic;
/// that is logged once per session at warning level. Chosen with TERVIK_GAME_CAPTURE=none.
[[nodiscard]] GameCaptureStarter unavailable_game_capture();

/// The capture's form of the game server's address: IPv4 or IPv6 with its port, none when absent.
[[nodiscard]] intercept::GameServerAddress game_server_address(const std::optional<SocketAddress>& game_addr);

}  // namespace tervik::engine
