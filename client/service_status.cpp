#include "client/service_status.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include "client/child_run.hpp"
#include "client/log_target.hpp"

namespace tervik::client {
namespace {

namespace asio = boost::asio;
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr std::size_t kStartOutputCap = 64 * 1024;

}  // namespace

std::vector<std::string> service_start_command(const Environment& env) {
  std::vector<std::string> argv;
  if (auto text = read_set_var(env, "TERVIK_UI_SERVICE_START")) {
    std::string word;
    for (char c : *text) {
      if (c == ' ' || c == '\t') {
        if (!word.empty()) argv.push_back(std::move(word));
        word.clear();
      } else {
        word += c;
      }
    }
    if (!word.empty()) argv.push_back(std::move(word));
  }
  if (argv.empty()) argv = {"systemctl", "start", "tervik-svc.service"};
  return argv;
}

asio::awaitable<std::pair<IpcTarget, IpcCallResult>> call_service(ClientContext& ctx, const ipc::IpcRequest& request) {
  IpcTarget target = co_await ctx.blocking.run_blocking([&] { return resolve_ipc_token(ctx.env, ctx.program); });
  IpcCallResult result = co_await ipc_call_with_retry(request, target);
  co_return std::pair{std::move(target), std::move(result)};
}

asio::awaitable<StatusOutcome> get_status_with_autostart(ClientContext& ctx) {
  ipc::IpcRequest request{ipc::IpcRequest::GetStatus{}};
  auto [target, result] = co_await call_service(ctx, std::move(request));
  StatusOutcome first{std::move(target), std::move(result)};
  if (first.status() != nullptr) co_return first;
  if (ctx.service_start_attempted.exchange(true)) co_return first;

  const auto argv = service_start_command(ctx.env);
  const auto started =
      co_await ctx.blocking.run_blocking([&] { return run_bounded(argv, kStartLimit, kStartOutputCap); });
  if (!started || started->exit_status != 0) {
    log::info(kLogTarget, "service start command failed; trying the program beside the client");
    if (ctx.program) {
      const auto svc = ctx.program->parent_path() / "tervik-svc";
      std::error_code ec;
      if (std::filesystem::exists(svc, ec)) (void)spawn_detached({svc.string()});
    }
  }
  asio::steady_timer settle(co_await asio::this_coro::executor, ctx.start_settle);
  boost::system::error_code ec;
  co_await settle.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  ipc::IpcRequest again{ipc::IpcRequest::GetStatus{}};
  auto [target2, result2] = co_await call_service(ctx, std::move(again));
  co_return StatusOutcome{std::move(target2), std::move(result2)};
}

}  // namespace tervik::client
