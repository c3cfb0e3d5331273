#pragma once
// One connection to the service, one request line out, one reply line in.
//
// Connecting never blocks: a socket whose listen queue is full answers at once with EAGAIN, the counterpart
// of a busy pipe, and the attempt waits 40 ms and tries the same socket again until the caller's time limit
// ends it. Before anything is written, the peer's identity is checked, so the token is only ever shown to a
// service that runs as root or as this user.
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "client/ipc_client_error.hpp"

namespace tervik::client {

inline constexpr std::size_t kMaxLine = 65536;  // bytes of one line, its line feed included
inline constexpr std::size_t kReadChunk = 8192;
inline constexpr std::chrono::milliseconds kBusyRetryPause{40};

struct LineReply {
  std::string line;      // with its line feed
  std::string endpoint;  // the socket it came over
};

/// True when a service whose process runs as `peer_uid` may be shown our token.
[[nodiscard]] bool peer_may_see_token(std::uint32_t peer_uid, uid_t own_uid) noexcept;

/// One attempt over the first endpoint that can be reached. `line` must end with its line feed.
/// Errors: kInvalidReply for a request line over kMaxLine (nothing is sent) and for a reply that is empty,
/// over kMaxLine or cut short; kUnavailable for connect, peer-check, write and read failures (the last
/// endpoint's error when none can be reached). Never times out by itself: busy retries go on until the caller
/// cancels the attempt.
boost::asio::awaitable<std::expected<LineReply, IpcClientError>> exchange_ipc_line(
    const std::vector<std::string>& endpoints, std::string_view line);

}  // namespace tervik::client
