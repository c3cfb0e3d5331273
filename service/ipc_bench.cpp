// Ping round trips over the service's Unix socket: the real server, handler and JSON, with 1 and 16
// concurrent clients, on a kept connection and on one connection per request (as the desktop client calls).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/task_group.hpp"
#include "service/ipc_handler.hpp"
#include "service/ipc_server.hpp"
#include "testing/unix_line_client.hpp"

namespace tervik::service {
namespace {
namespace asio = boost::asio;
using tervik::testing::UnixLineClient;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One server for the whole program, on the default two worker threads.
struct BenchServer {
  BenchServer() {
    std::string tmpl = "/tmp/tvk-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    path = dir + "/svc.sock";
    auto state = std::make_shared<IpcServerState>();
    state->auth_token = SecretString(kToken);
    auto ctx = std::make_shared<IpcServerContext>();
    ctx->handler = std::make_shared<IpcRequestHandler>(state);
    ctx->own_uid = ::geteuid();
    ctx->events = std::make_shared<EventBroadcast<IpcEventLine>>(kIpcEventCapacity);
    auto bound = IpcServer::bind(main.get_executor(), workers.get_executor(), path, ctx);
    if (!bound) std::abort();
    server = std::move(*bound);
    (void)tasks.spawn(main.get_executor(),
                      [s = server.get()]() -> asio::awaitable<void> { (void)co_await s->accept_loop(); });
    thread = std::thread([this] { main.run(); });
  }
  ~BenchServer() {
    // The accept loop and every connection have ended before the server goes.
    asio::co_spawn(
        main,
        [this]() -> asio::awaitable<void> {
          co_await tasks.stop();
          co_await server->stop_connections();
        },
        asio::use_future)
        .wait();
    main.stop();
    thread.join();
    server.reset();
    workers.stop();
    workers.join();
    std::filesystem::remove_all(dir);
  }
  std::string dir, path;
  asio::io_context main;
  asio::thread_pool workers{2};
  std::unique_ptr<IpcServer> server;
  TaskGroup tasks;  // the accept loop
  std::thread thread;
};

BenchServer& server() {
  static BenchServer s;
  return s;
}

const std::string& ping_line() {
  static const std::string line = std::string(R"({"token":")") + kToken + R"(","request":{"type":"ping"}})" + "\n";
  return line;
}

void BM_PingKeptConnection(benchmark::State& state) {
  auto c = UnixLineClient::connect(server().path);
  if (!c) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    c->send(ping_line());
    auto reply = c->read_line();
    if (!reply) {
      state.SkipWithError("no reply");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingKeptConnection)->Threads(1)->Threads(16)->UseRealTime();

void BM_PingConnectionPerRequest(benchmark::State& state) {
  for (auto _ : state) {
    auto c = UnixLineClient::connect(server().path);
    if (!c) {
      state.SkipWithError("connect failed");
      break;
    }
    c->send(ping_line());
    auto reply = c->read_line();
    if (!reply) {
      state.SkipWithError("no reply");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingConnectionPerRequest)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
}  // namespace tervik::service
