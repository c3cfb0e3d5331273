#pragma once
// Manual game sessions from the page: the start (credentials from a file or from the control plane) and the
// stop, both carried to the service by send_session_request.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "client/client_context.hpp"
#include "ipc/request.hpp"

namespace tervik::client {

using SessionAnswer = std::expected<std::string, std::string>;  // the ok reply's JSON, or the page's text

/// "Connection-ID deve conter 16 dígitos hexadecimais" unless the text is exactly 16 hexadecimal digits.
[[nodiscard]] std::expected<ipc::IpcRequest, std::string> check_connection_id_arg(std::string_view text);
/// Reads a credentials file's JSON and checks it into a start request.
[[nodiscard]] std::expected<ipc::IpcRequest::StartGameSession, std::string> build_start_session_request(
    std::string_view credentials_json, std::uint32_t pid, const std::string& game_name);

boost::asio::awaitable<SessionAnswer> send_session_request(ClientContext& ctx, const ipc::IpcRequest& request);
boost::asio::awaitable<SessionAnswer> start_game_session_flow(ClientContext& ctx, std::uint32_t pid,
                                                              std::string game_name,
                                                              std::optional<std::string> game_addr,
                                                              std::optional<std::uint16_t> local_port);

}  // namespace tervik::client
