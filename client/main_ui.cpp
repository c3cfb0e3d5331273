// tervik-ui: the desktop client's native side. It serves the page and its commands on the loopback bridge;
// the page's address with this launch's key goes to standard output and, when TERVIK_UI_BRIDGE_FILE names a
// path, into that file (created 0600). Without --no-window the page opens in our own window with a tray icon
// (builds with TERVIK_UI_WINDOW).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "client/bridge_server.hpp"
#include "client/curl_control_plane.hpp"
#include "client/desktop_shell.hpp"
#include "client/ipc_token.hpp"
#include "client/log_target.hpp"
#include "client/web_data_folder.hpp"
#include "common/thread_name.hpp"

namespace {

// Work handed to the blocking pools (an update download, a control-plane request, a /proc scan) hands its result
// to the bridge's context when it ends, which may be as late as that work's own time limit. Once the bridge has
// stopped and its threads have left, nothing waits for those results: the process ends here, rather than free the
// context under work still running or keep the user waiting for it.
[[noreturn]] void end_process(int status) {
#if defined(__SANITIZE_ADDRESS__)
  // The exit path below skips the leak check that normally runs at exit; everything is still reachable here.
  __lsan_do_leak_check();
#endif
  std::fflush(nullptr);
  std::_Exit(status);
}

bool write_private_file(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  using namespace tervik;
  bool no_window = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--no-window") {
      no_window = true;
    } else {
      std::fprintf(stderr, "usage: tervik-ui [--no-window]\n");
      return 2;
    }
  }
  const ProcessEnvironment env;
  log::init(env);
#ifdef TERVIK_UI_WINDOW
  // Chosen before any thread or child exists; the web engine creates what it needs below it.
  const auto data_folder = no_window ? std::nullopt : client::choose_web_data_folder(env);
#else
  if (!no_window) {
    std::fprintf(stderr, "Falha ao iniciar Halvora: esta compilação não tem janela; use --no-window\n");
    return 1;
  }
#endif
  BlockingExecutor blocking(4);
  client::ClientContext ctx(env, blocking, std::make_shared<client::CurlControlPlane>(blocking));
  ctx.program = client::current_program_path();
  update::UpdaterConfig updates;
  updates.launch.relaunch_path = update::choose_linux_relaunch_path(
      ctx.program ? std::optional<std::string>(ctx.program->string()) : std::nullopt);
  ctx.updater = std::make_shared<update::Updater>(std::move(updates), blocking,
                                                  std::make_shared<update::UnsignedInstallerTrust>());
  ctx.app_exit.sleep = [](std::chrono::milliseconds wait) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
  };
  // Both shells end with status 0 on SIGTERM, the window's loop and the bridge-only loop alike.
  ctx.app_exit.exit = [](int) { ::kill(::getpid(), SIGTERM); };
  asio::io_context io;
  auto bridge = client::BridgeServer::start(io.get_executor(), ctx, {});
  if (!bridge) {
    std::fprintf(stderr, "Falha ao iniciar Halvora: %s\n", bridge.error().message().c_str());
    return 1;
  }
  const std::string url = (*bridge)->page_url();
  std::printf("%s\n", url.c_str());
  std::fflush(stdout);
  if (auto file = read_set_var(env, "TERVIK_UI_BRIDGE_FILE")) {
    if (!write_private_file(*file, url + "\n")) {
      std::fprintf(stderr, "Falha ao iniciar Halvora: cannot write %s\n", file->c_str());
      return 1;
    }
  }
  log::info(client::kLogTarget, "tervik-ui bridge ready", {log::field("port", (*bridge)->port())});
  std::vector<std::thread> workers;
#ifdef TERVIK_UI_WINDOW
  if (!no_window) {
    // The GTK loop owns the main thread and the stop signals; the bridge runs on the workers.
    auto guard = asio::make_work_guard(io);
    for (int i = 0; i < 4; ++i) workers.push_back(start_named_thread("hvz-ui-" + std::to_string(i), [&] { io.run(); }));
    client::DesktopShellOptions options{url, data_folder, read_set_var(env, "TERVIK_UI_TEST_HOOKS") == "1"};
    const int status = client::run_desktop_shell(argc, argv, options);
    (*bridge)->stop();
    guard.reset();
    io.stop();
    for (auto& t : workers) t.join();
    end_process(status);
  }
#endif
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    (*bridge)->stop();
    io.stop();
  });
  for (int i = 0; i < 3; ++i) workers.push_back(start_named_thread("hvz-ui-" + std::to_string(i), [&] { io.run(); }));
  io.run();
  for (auto& t : workers) t.join();
  end_process(0);
}
