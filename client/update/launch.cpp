#include "client/update/launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/unique_fd.hpp"

extern char** environ;

namespace tervik::update {
namespace {

constexpr std::size_t kMaxLauncherOutput = 256;

std::string start_failed(int err) {
  return std::string("Falha ao iniciar o instalador de atualização: ") + std::strerror(err);
}

// launcher[0] as given when it names a path, else the first executable of that name on the search path.
std::expected<std::string, int> resolve_program(const std::string& name, std::string_view search_path) {
  if (name.find('/') != std::string::npos) return name;
  while (!search_path.empty()) {
    const std::size_t colon = search_path.find(':');
    std::string_view dir = search_path.substr(0, colon);
    search_path = colon == std::string_view::npos ? std::string_view() : search_path.substr(colon + 1);
    if (dir.empty()) continue;  // an empty entry would mean the working folder: never searched
    std::string candidate = std::string(dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::unexpected(ENOENT);
}

// The launcher's first line as a process id; 0 for anything else.
pid_t parse_pid(std::string_view out) {
  const std::size_t end = out.find_first_of("\r\n");
  out = out.substr(0, end);
  if (out.empty() || out.size() > 9) return 0;
  pid_t pid = 0;
  for (const char c : out) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void sleep_ms(int ms) noexcept {
  timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1'000'000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::int64_t now_ms() noexcept {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

}  // namespace

WaiterEnd run_waiter(const WaiterPlan& plan) noexcept {
  if (plan.installer_pidfd >= 0) {
    // A pidfd turns readable when the process has ended; one wait, bounded by the limit.
    const std::int64_t deadline = now_ms() + plan.wait_limit_ms;
    for (;;) {
      const std::int64_t left = deadline - now_ms();
      pollfd p{plan.installer_pidfd, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(left > 0 ? left : 0));
      if (n > 0) break;
      if (n == 0 || errno != EINTR) return WaiterEnd::GaveUp;
    }
  }
  sleep_ms(plan.settle_ms);
  struct stat st {};
  if (plan.relaunch_path == nullptr || ::stat(plan.relaunch_path, &st) != 0 || !S_ISREG(st.st_mode))
    return WaiterEnd::NothingToStart;
  if (plan.relaunch_folder != nullptr && plan.relaunch_folder[0] != '\0' && ::chdir(plan.relaunch_folder) != 0)
    return WaiterEnd::StartFailed;
  char* const argv[] = {const_cast<char*>(plan.relaunch_path), nullptr};
  ::execve(plan.relaunch_path, argv, environ);
  return WaiterEnd::StartFailed;
}

std::expected<Launched, std::string> launch_installer(const LaunchConfig& config, const std::string& installer_path) {
  if (config.launcher.empty()) return std::unexpected(start_failed(EINVAL));
  const auto program = resolve_program(config.launcher[0], config.search_path);
  if (!program) return std::unexpected(start_failed(program.error()));

  std::array<int, 2> out_pipe{-1, -1};
  if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0) return std::unexpected(start_failed(errno));
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  std::vector<char*> argv;
  for (const auto& a : config.launcher) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(const_cast<char*>(installer_path.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  // A session of its own: the installer it starts must outlive us and our terminal.
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t launcher = -1;
  const int rc = ::posix_spawn(&launcher, program->c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  out_w.reset();
  if (rc != 0) return std::unexpected(start_failed(rc));

  // Its output is a few bytes, read once it has ended: the installer it left running may hold nothing of ours.
  const int status = wait_status(launcher);
  if (status != 0) return std::unexpected(std::string("Atualização cancelada ou permissão de administrador recusada"));
  std::string out;
  std::array<char, kMaxLauncherOutput> buf{};
  ::fcntl(out_r.get(), F_SETFL, O_NONBLOCK);
  for (ssize_t n; out.size() < kMaxLauncherOutput && (n = ::read(out_r.get(), buf.data(), buf.size())) > 0;)
    out.append(buf.data(), static_cast<std::size_t>(n));
  const Launched launched{parse_pid(out)};

  UniqueFd pidfd;
  if (launched.installer_pid > 0)
    pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, launched.installer_pid, 0)));
  const std::string folder = std::filesystem::path(config.relaunch_path).parent_path().string();
  const WaiterPlan plan{pidfd.get(), config.relaunch_path.c_str(), folder.c_str(),
                        static_cast<int>(config.wait_limit.count()), static_cast<int>(config.settle.count())};
  // Two forks: the waiter is nobody's child of ours, so it outlives the client and is reaped by the system.
  const pid_t first = ::fork();
  if (first < 0) return std::unexpected(start_failed(errno));
  if (first == 0) {
    ::setsid();
    const pid_t waiter = ::fork();
    if (waiter == 0) {
      // Nothing of the client stays open in the waiter but the pidfd it waits on.
      int keep = plan.installer_pidfd;
      if (keep >= 0 && keep != 3) keep = ::dup3(keep, 3, O_CLOEXEC) == 3 ? 3 : -1;
      ::syscall(SYS_close_range, keep >= 0 ? 4U : 3U, ~0U, 0U);
      WaiterPlan own = plan;
      own.installer_pidfd = keep;
      ::_exit(static_cast<int>(run_waiter(own)));
    }
    ::_exit(waiter < 0 ? 1 : 0);
  }
  if (wait_status(first) != 0) return std::unexpected(start_failed(EAGAIN));
  return launched;
}

}  // namespace tervik::update
