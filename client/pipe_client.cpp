#include "client/pipe_client.hpp"

#include "client/pipe_transport.hpp"

namespace tervik::client {
namespace asio = boost::asio;

std::expected<ipc::IpcResponse, IpcClientError> decode_reply_line(std::string_view line) {
  // The reader skips leading white space and allows only white space after the value.
  auto reply = ipc::read_ipc_response(line);
  if (!reply) return std::unexpected(IpcClientError::invalid_reply());
  if (auto* e = std::get_if<ipc::IpcResponse::Error>(&reply->kind)) {
    return std::unexpected(IpcClientError::refused(e->code));
  }
  return std::move(*reply);
}

asio::awaitable<IpcCallResult> open_ipc_pipe(const ipc::IpcRequest& request, const std::vector<std::string>& endpoints,
                                             std::string_view token) {
  SecretString line(ipc::write_ipc_envelope(token, request) + "\n");
  auto exchanged = co_await exchange_ipc_line(endpoints, line.expose());
  if (!exchanged) co_return std::unexpected(exchanged.error());
  auto reply = decode_reply_line(exchanged->line);
  if (!reply) co_return std::unexpected(reply.error());
  co_return CallOk<ipc::IpcResponse>{std::move(*reply), std::move(exchanged->endpoint)};
}

asio::awaitable<IpcCallResult> ipc_call_with_retry(const ipc::IpcRequest& request, const IpcTarget& target,
                                                   std::chrono::milliseconds limit) {
  co_return co_await call_with_token_retry<ipc::IpcResponse>(
      target, limit, [&](std::string_view token) { return open_ipc_pipe(request, target.endpoints, token); });
}

asio::awaitable<IpcCallResult> ipc_call_with_retry(const ipc::IpcRequest& request, const IpcTarget& target) {
  co_return co_await ipc_call_with_retry(request, target, ipc_time_limit(ipc::ipc_request_tag(request)));
}

}  // namespace tervik::client
