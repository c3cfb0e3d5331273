#pragma once
// The desktop client's way to the service: one request per connection, with the call's time limit and the
// token retry. Every failure is one of the five client errors.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "client/ipc_client_error.hpp"
#include "client/ipc_token.hpp"
#include "client/pipe_call.hpp"
#include "ipc/request.hpp"
#include "ipc/response.hpp"

namespace tervik::client {

using IpcCallResult = std::expected<CallOk<ipc::IpcResponse>, IpcClientError>;

/// Writes the envelope {token, request} as one line and reads one reply line: an error reply becomes
/// kRefused with its code; a line that is not one reply with nothing but white space after it is
/// kInvalidReply; every other reply is returned as it is, whatever its kind.
boost::asio::awaitable<IpcCallResult> open_ipc_pipe(const ipc::IpcRequest& request,
                                                    const std::vector<std::string>& endpoints, std::string_view token);

/// One call under the request kind's time limit, with the fallback tokens tried after "unauthorized".
boost::asio::awaitable<IpcCallResult> ipc_call_with_retry(const ipc::IpcRequest& request, const IpcTarget& target);
/// The same with an explicit time limit.
boost::asio::awaitable<IpcCallResult> ipc_call_with_retry(const ipc::IpcRequest& request, const IpcTarget& target,
                                                          std::chrono::milliseconds limit);

/// Decodes one reply line as open_ipc_pipe does.
[[nodiscard]] std::expected<ipc::IpcResponse, IpcClientError> decode_reply_line(std::string_view line);

}  // namespace tervik::client
