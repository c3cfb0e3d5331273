#include "supervision/session_close.hpp"

#include "common/log.hpp"

namespace tervik::supervision {

boost::asio::awaitable<void> session_close_task(SessionCloseContext context) {
  context.session_task.abort();
  if (context.close_router) context.close_router();
  auto id = context.session_id->take();
  if (!id) co_return;
  auto closed = co_await context.api->close_session(std::move(*id));
  if (!closed)
    log::debug(log::folder_target<"supervision">, "v3 session close failed",
               {log::field("error", closed.error().text())});
}

}  // namespace tervik::supervision
