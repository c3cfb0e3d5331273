#pragma once
// One client connection of the IPC server: line framing, the peer check, replies and unsolicited events.
//
// Frames are read, handled and answered strictly one after another, so replies come in request order. While
// the connection waits for the next request of a client that has passed a token check, events from the
// broadcast are written to it; an event never goes inside or in place of a reply, and never to a client that
// has not shown the token.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <optional>
#include <system_error>

#include "service/ipc_server.hpp"

namespace tervik::service {

/// The uid of the process at the other end of a connected Unix socket, or nullopt when the kernel cannot say.
[[nodiscard]] std::optional<std::uint32_t> socket_peer_uid(int fd) noexcept;

/// Serves the client until it ends the stream (returns an empty text) or a failure closes the connection
/// (returns the failure's text for the log: an I/O error, a frame over the limit, a refused peer, or the
/// `close_reason` of the reply after which the handler closed it). The caller closes the socket.
boost::asio::awaitable<std::string> serve_ipc_connection(boost::asio::local::stream_protocol::socket& socket,
                                                             const IpcServerContext& ctx);

}  // namespace tervik::service
