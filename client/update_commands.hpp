#pragma once
// The page's two update commands over the updater: the check answers the update record, the install answers
// the success text and then ends the client so the installer can replace it.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "client/client_context.hpp"
#include "client/page_commands.hpp"

namespace tervik::client {

/// The pause between the install's answer and the client's exit, so the page receives the answer first.
inline constexpr std::chrono::milliseconds kExitAfterInstall{400};

/// The update record as JSON, or the updater's text.
boost::asio::awaitable<CommandAnswer> check_app_update(ClientContext& ctx, std::optional<std::string> manifest_url);

/// The success text as a JSON string once the installer runs; an exit after kExitAfterInstall is then under way.
boost::asio::awaitable<CommandAnswer> install_app_update(ClientContext& ctx, std::optional<std::string> manifest_url);

/// Waits kExitAfterInstall on `hooks.sleep`, then asks for exit status 0.
boost::asio::awaitable<void> exit_after_delay(AppExit hooks);

}  // namespace tervik::client
