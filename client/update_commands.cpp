#include "client/update_commands.hpp"

#include <boost/asio/this_coro.hpp>

#include "json/writer.hpp"

namespace tervik::client {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kUpdaterMissing = "Atualizações não estão disponíveis nesta versão para Linux";

}  // namespace

asio::awaitable<CommandAnswer> check_app_update(ClientContext& ctx, std::optional<std::string> manifest_url) {
  if (!ctx.updater) co_return std::unexpected(std::string(kUpdaterMissing));
  auto info = co_await ctx.updater->check(ctx.env, std::move(manifest_url));
  if (!info) co_return std::unexpected(std::move(info.error()));
  co_return update::app_update_info_json(*info);
}

asio::awaitable<CommandAnswer> install_app_update(ClientContext& ctx, std::optional<std::string> manifest_url) {
  if (!ctx.updater) co_return std::unexpected(std::string(kUpdaterMissing));
  auto done = co_await ctx.updater->install(ctx.env, std::move(manifest_url));
  if (!done) co_return std::unexpected(std::move(done.error()));
  // Spawned before the answer goes out; it outlives this command.
  (void)ctx.tasks.spawn(co_await asio::this_coro::executor, exit_after_delay(ctx.app_exit));
  json::JsonWriter w;
  w.value(done->message);
  co_return w.take();
}

asio::awaitable<void> exit_after_delay(AppExit hooks) {
  co_await hooks.sleep(kExitAfterInstall);
  hooks.exit(0);
}

}  // namespace tervik::client
