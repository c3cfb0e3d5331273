#pragma once
// The page's command table: a name and a JSON object of arguments in, one JSON answer or one text out.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "client/client_context.hpp"
#include "client/command_args.hpp"

namespace tervik::client {

using CommandAnswer = std::expected<std::string, std::string>;  // the JSON answer, or the failure text

/// True for the names of the table, compared byte for byte.
[[nodiscard]] bool is_page_command(std::string_view name) noexcept;
/// "Command <name> not found".
[[nodiscard]] std::string command_not_found(std::string_view name);
/// Reads the arguments and runs the command's body; answers exactly once. `name` must be a table name and
/// the payload must stay alive until the answer.
boost::asio::awaitable<CommandAnswer> run_page_command(ClientContext& ctx, std::string name, CommandPayload payload);

}  // namespace tervik::client
