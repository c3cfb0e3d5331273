#include "testing/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace tervik::testing {

namespace {

std::atomic<unsigned> g_counter{0};

bool run(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

std::unique_ptr<NetnsPair> NetnsPair::create(std::string& why_not) {
  if (::geteuid() != 0) {
    why_not = "needs root (network namespaces, nftables, transparent sockets)";
    return nullptr;
  }
  if (!run("command -v ip")) {
    why_not = "needs the ip program (iproute2)";
    return nullptr;
  }
  // Namespaces of a test process that was killed before it could remove them.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("tvk-g-") && !name.starts_with("tvk-s-")) continue;
    const std::string pid = name.substr(6, name.find('-', 6) - 6);
    if (!std::filesystem::exists("/proc/" + pid, ec)) run(fmt::format("ip netns del {}", name));
  }
  const unsigned n = g_counter.fetch_add(1);
  // A subnet per pair of this process; the pid keeps parallel test processes apart in the namespace names.
  const auto subnet = static_cast<std::uint8_t>((static_cast<unsigned>(::getpid()) * 7 + n) % 250 + 1);
  const std::string tag = fmt::format("{}-{}", ::getpid(), n);
  std::unique_ptr<NetnsPair> pair(new NetnsPair("tvk-g-" + tag, "tvk-s-" + tag, subnet));
  const std::string g = pair->game_, s = pair->server_;
  const bool ok = run(fmt::format("ip netns add {}", g)) && run(fmt::format("ip netns add {}", s)) &&
                  run(fmt::format("ip link add veth0 netns {} type veth peer name veth0 netns {}", g, s)) &&
                  run(fmt::format("ip -n {} addr add 10.213.{}.1/24 dev veth0", g, subnet)) &&
                  run(fmt::format("ip -n {} addr add 10.213.{}.2/24 dev veth0", s, subnet)) &&
                  run(fmt::format("ip -n {} link set veth0 up", g)) && run(fmt::format("ip -n {} link set lo up", g)) &&
                  run(fmt::format("ip -n {} link set veth0 up", s)) && run(fmt::format("ip -n {} link set lo up", s));
  if (!ok) {
    why_not = "cannot create network namespaces with a veth pair";
    return nullptr;  // the destructor of `pair` removes what was made
  }
  return pair;
}

NetnsPair::~NetnsPair() {
  run(fmt::format("ip netns del {}", game_));
  run(fmt::format("ip netns del {}", server_));
}

std::string NetnsPair::server_ip_text() const {
  return fmt::format("10.213.{}.2", subnet_);
}

void NetnsPair::run_in(const std::string& netns, const std::function<void()>& fn) {
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
    ::close(fd);
    fn();
  });
  t.join();
}

std::string NetnsPair::game_command(const std::string& command) const {
  std::string out;
  // nsenter changes only the network namespace; `ip netns exec` would remount /sys and hide cgroup v2.
  FILE* p = ::popen(fmt::format("nsenter --net=/run/netns/{} sh -c '{}' 2>&1", game_, command).c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace tervik::testing
