// What a walk of the owner table costs on a machine like a player's: the capture finds who holds each UDP socket by
// reading every descriptor of every process of its network namespace, and a desktop's processes hold tens of
// thousands. Starts the given number of processes, each holding 50 descriptors and 2 UDP sockets, then times whole
// walks; reports the time per walk and per descriptor held. The scoped walk is the capture's: each process's image is
// read and only a game's descriptors are (none of these processes is one).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "intercept/nft/nft_tproxy_datapath.hpp"
#include "platform/process_list.hpp"

namespace tervik::intercept {
namespace {

constexpr int kFilesPerProcess = 50;
constexpr int kSocketsPerProcess = 2;

std::size_t own_descriptors() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::end(it);
       it.increment(ec))
    ++n;
  return n;
}

void walk(benchmark::State& state, bool scoped) {
  const auto processes = static_cast<int>(state.range(0));
  std::vector<pid_t> children;
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  for (int i = 0; i < processes; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int f = 0; f < kFilesPerProcess; ++f) (void)::open("/dev/null", O_RDONLY);
      for (int s = 0; s < kSocketsPerProcess; ++s) {
        // Bound, as a game's are: the table lists only sockets with a port.
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
      }
      const char one = 1;
      (void)!::write(ready[1], &one, 1);
      ::pause();
      ::_exit(0);
    }
    if (pid > 0) children.push_back(pid);
  }
  ::close(ready[1]);
  for (std::size_t i = 0; i < children.size(); ++i) {
    char c = 0;
    if (::read(ready[0], &c, 1) != 1) break;
  }
  ::close(ready[0]);
  // Each child holds its own files and sockets and a copy of this process's descriptors.
  const std::size_t descriptors =
      children.size() * (kFilesPerProcess + kSocketsPerProcess + own_descriptors()) + own_descriptors();
  std::size_t owned = 0;
  const auto start = std::chrono::steady_clock::now();
  UdpOwnerReader reader(std::chrono::milliseconds(0));  // walks at every read
  if (scoped) {
    reader.set_scope({[] {
                        return std::function<bool(std::uint32_t)>([](std::uint32_t pid) {
                          const auto path = platform::process_image_path(pid);
                          return path && path->ends_with("/game.exe");
                        });
                      },
                      {}});
  }
  for (auto _ : state) {
    const auto owners = reader();
    owned = owners.size();
    benchmark::DoNotOptimize(owners);
  }
  const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  for (const pid_t pid : children) ::kill(pid, SIGKILL);
  for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);
  state.counters["owned_sockets"] = static_cast<double>(owned);
  state.counters["descriptors"] = static_cast<double>(descriptors);
  state.counters["us_per_descriptor"] =
      spent.count() / (static_cast<double>(descriptors) * static_cast<double>(state.iterations()));
}

void BM_UdpOwnerWalk(benchmark::State& state) {
  walk(state, false);
}
void BM_UdpOwnerScopedWalk(benchmark::State& state) {
  walk(state, true);
}

BENCHMARK(BM_UdpOwnerScopedWalk)->Arg(300)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UdpOwnerWalk)->Arg(300)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tervik::intercept
