// Ping round trips over the service's Unix socket: the real server, handler and JSON, with 1 and 16
// concurrent clients, on a kept connection and on one connection per request (as the desktop client calls), and a
// kept connection side by side with a bare Unix-socket echo of the same bytes.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/task_group.hpp"
#include "service/ipc_handler.hpp"
#include "service/ipc_server.hpp"
#include "testing/round_trip_side.hpp"
#include "testing/unix_line_client.hpp"

namespace tervik::service {
namespace {
namespace asio = boost::asio;
using tervik::testing::UnixLineClient;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One server for the whole program: connections on its own thread, blocking requests on two worker threads.
struct BenchServer {
  BenchServer() {
    std::string tmpl = "/tmp/tvk-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    path = dir + "/svc.sock";
    auto state = std::make_shared<IpcServerState>();
    state->auth_token = SecretString(kToken);
    auto ctx = std::make_shared<IpcServerContext>();
    ctx->handler = std::make_shared<IpcRequestHandler>(state, workers.get_executor());
    ctx->own_uid = ::geteuid();
    ctx->events = std::make_shared<EventBroadcast<IpcEventLine>>(kIpcEventCapacity);
    auto bound = IpcServer::bind(main.get_executor(), path, ctx);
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

/// A bare Unix-socket echo: a blocking thread sends back every line it receives; the floor an IPC round trip
/// is compared with.
class UnixEcho {
 public:
  UnixEcho() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) std::abort();
    thread_ = std::thread([fd = fds_[1]] {
      char buf[8192];
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (::send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    });
  }
  ~UnixEcho() {
    ::shutdown(fds_[0], SHUT_RDWR);
    thread_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  /// Sends the line and reads until its line feed came back.
  bool round_trip(const std::string& line) {
    if (::send(fds_[0], line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return false;
    std::size_t got = 0;
    while (got < line.size()) {
      const ssize_t n = ::recv(fds_[0], buf_, sizeof buf_, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread thread_;
  char buf_[8192];
};

using testing::process_cpu_ns;
using Side = testing::RoundTripSide;

/// Ping on a kept connection against the same bytes through a bare Unix-socket echo, in alternating blocks so that
/// both sides see the same machine load. Prints both sides' p50 and process CPU per round trip, and their ratios.
void BM_PingAgainstUnixEcho(benchmark::State& state) {
  auto c = UnixLineClient::connect(server().path);
  if (!c) {
    state.SkipWithError("connect failed");
    return;
  }
  UnixEcho echo;
  constexpr int kBlock = 500;
  Side ipc, bare;
  ipc.ns.reserve(1 << 20);
  bare.ns.reserve(1 << 20);
  int in_block = 0;
  bool on_ipc = true;
  std::int64_t block_cpu = process_cpu_ns();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (on_ipc) {
      c->send(ping_line());
      auto reply = c->read_line();
      if (!reply) {
        state.SkipWithError("no reply");
        break;
      }
      benchmark::DoNotOptimize(reply);
    } else if (!echo.round_trip(ping_line())) {
      state.SkipWithError("echo failed");
      break;
    }
    Side& side = on_ipc ? ipc : bare;
    side.ns.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    if (++in_block == kBlock) {
      const std::int64_t cpu = process_cpu_ns();
      side.cpu_ns += cpu - block_cpu;
      block_cpu = cpu;
      in_block = 0;
      on_ipc = !on_ipc;
    }
  }
  // The last, partial block is counted in time but not in CPU: drop it.
  Side& last = on_ipc ? ipc : bare;
  last.ns.resize(last.ns.size() - static_cast<std::size_t>(in_block));
  if (ipc.ns.empty() || bare.ns.empty()) return;
  const double ipc_p50 = ipc.p(0.50), bare_p50 = bare.p(0.50);
  state.counters["ipc_p50_us"] = ipc_p50;
  state.counters["ipc_p99_us"] = ipc.p(0.99);
  state.counters["echo_p50_us"] = bare_p50;
  state.counters["echo_p99_us"] = bare.p(0.99);
  state.counters["p50_ratio"] = ipc_p50 / bare_p50;
  state.counters["ipc_cpu_us"] = ipc.cpu_us();
  state.counters["echo_cpu_us"] = bare.cpu_us();
  state.counters["cpu_ratio"] = ipc.cpu_us() / bare.cpu_us();
}
BENCHMARK(BM_PingAgainstUnixEcho)->Unit(benchmark::kMicrosecond)->MinTime(4.0)->UseRealTime();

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
