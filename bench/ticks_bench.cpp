// The packet road at a game's tick rate, on the real program. A "game" network namespace holds tervik-svc (started
// as an operator starts it, with its settings) and small games that send one 64-byte datagram per tick (15.6 ms)
// and time each answer; a "server" namespace holds echo servers and the relays, joined by a veth pair. Two phases,
// each run with three games at once:
//   manual:    direct UDP | a bare transparent relay | the service with a manual session through the UDP relay
//   automatic: direct UDP | a bare transparent relay | the service's routing hub through the QUIC relay
// Each road's far end answers each datagram: the echo servers for direct UDP and the bare relay, the relays themselves
// for the service, so every round trip crosses the same number of processes.
// The bare relay is written here and forked into a process of its own, as the service runs in its own beside the
// benchmark's far ends: one thread, one epoll loop, the Linux capture's own nft rules (for the game's port), a
// transparent listener and two sockets per flow. Per road it prints the service's CPU per datagram (its process CPU
// clock), thread wake-ups per datagram (context switches of its threads, voluntary and involuntary, over
// the datagrams of both directions), added p50 and p99 round trip against direct UDP, and the ratios to the bare relay
// measured beside it. Each phase runs twice on the same roads: at tick spacing (every datagram wakes the road from
// sleep), then back to back (each game sends its next datagram as soon as the last one was answered); with each, the
// service's share of a core. Before its game starts, the automatic road's service is measured armed with no game.
// Needs root and nftables with TPROXY; it skips with the reason otherwise. TERVIK_TICKS sets the counted ticks per
// phase (default 1000, about 16 s), TERVIK_B2B_TICKS the back-to-back round trips (default 5000; 0: none),
// TERVIK_IDLE_SECONDS the armed measure (default 10; 0: none), TERVIK_WORKER_THREADS the service's worker count,
// TERVIK_ROADS=manual or automatic one road alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/hex.hpp"
#include "common/secure.hpp"
#include "common/sha256.hpp"
#include "intercept/nft/nft_rules.hpp"
#include "intercept/nft/policy_route.hpp"
#include "testing/catalog_objects.hpp"
#include "testing/child_process.hpp"
#include "testing/fake_control_plane.hpp"
#include "testing/fake_quic_relay.hpp"
#include "testing/fake_relay.hpp"
#include "testing/fake_safety_endpoint.hpp"
#include "testing/game_executable.hpp"
#include "testing/netns.hpp"
#include "testing/nft_capture_pair.hpp"
#include "testing/test_ca.hpp"
#include "testing/unix_line_client.hpp"
#include "testing/wait.hpp"

namespace tervik::bench {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::NetnsPair;

constexpr unsigned long kTickUs = 15'600;
constexpr std::uint32_t kRelayId = 7;
// The bare relay's own table, mark slot and policy route: beside the service's, never removed by it.
constexpr std::uint32_t kBareSlot = 0xfffe;
constexpr intercept::PolicyRoute kBareRoute{intercept::nft::kDivertMarkBase, intercept::nft::kDivertMarkMask, 18600,
                                            18600};
constexpr const char* kBareTable = "tervik_bench_bare";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

sockaddr_in socket_address(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  std::memcpy(&a.sin_addr, ip.data(), 4);
  a.sin_port = htons(port);
  return a;
}

std::uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

std::uint64_t clock_ns(clockid_t id) {
  timespec ts{};
  if (::clock_gettime(id, &ts) != 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// ---- what a process's threads cost: CPU clock and context switches per thread ----

// A thread's wake-ups are its context switches, voluntary and involuntary both: a thread woken before it got off the
// CPU, or taken off it while it was going to sleep, counts as involuntary (a busy machine's, mostly), so the
// involuntary part is shown beside the sum.
struct ThreadSwitches {
  std::string name;
  std::uint64_t voluntary = 0;
  std::uint64_t involuntary = 0;
  std::uint64_t run_ns = 0;  // time on a CPU, from the scheduler's own count
};

struct CostSnapshot {
  std::uint64_t cpu_ns = 0;
  std::map<int, ThreadSwitches> threads;  // by thread id
};

void read_switches(const fs::path& status, ThreadSwitches& t) {
  std::ifstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    const auto value = [&] { return std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10); };
    if (line.starts_with("voluntary_ctxt_switches:")) t.voluntary = value();
    if (line.starts_with("nonvoluntary_ctxt_switches:")) t.involuntary = value();
  }
}

std::string comm_of(const fs::path& task) {
  std::string s = slurp(task / "comm");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The threads of `pid` with their switches; CPU from `cpu_clock`.
CostSnapshot snapshot(pid_t pid, clockid_t cpu_clock) {
  CostSnapshot s;
  s.cpu_ns = clock_ns(cpu_clock);
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tasks, ec)) {
    const int tid = std::atoi(e.path().filename().c_str());
    ThreadSwitches& t = s.threads[tid];
    t.name = comm_of(e.path());
    read_switches(e.path() / "status", t);
    t.run_ns = std::strtoull(slurp(e.path() / "schedstat").c_str(), nullptr, 10);
  }
  return s;
}

struct Cost {
  std::uint64_t cpu_ns = 0;
  std::uint64_t switches = 0;                    // voluntary and involuntary
  std::uint64_t preemptions = 0;                 // of which involuntary
  std::map<std::string, std::uint64_t> by_name;  // switches per thread name
  std::map<std::string, std::uint64_t> run_ns_by_name;
};

Cost cost_between(const CostSnapshot& a, const CostSnapshot& b) {
  Cost c;
  c.cpu_ns = b.cpu_ns - a.cpu_ns;
  for (const auto& [tid, t] : b.threads) {
    const auto before = a.threads.find(tid);
    const bool known = before != a.threads.end();
    const std::uint64_t involuntary = t.involuntary - (known ? before->second.involuntary : 0);
    const std::uint64_t d = t.voluntary - (known ? before->second.voluntary : 0) + involuntary;
    c.switches += d;
    c.preemptions += involuntary;
    if (d > 0) c.by_name[t.name] += d;
    const std::uint64_t ran = t.run_ns - (known ? before->second.run_ns : 0);
    if (ran > 0) c.run_ns_by_name[t.name] += ran;
  }
  return c;
}

// ---- the server side: an exact UDP echo on a thread of its own ----

class EchoServer {
 public:
  explicit EchoServer(std::array<std::uint8_t, 4> ip) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in a = socket_address(ip, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) std::abort();
    port_ = bound_port(fd_);
    stop_ = ::eventfd(0, 0);
    thread_ = std::thread([this] { run(); });
  }
  ~EchoServer() {
    const std::uint64_t one = 1;
    (void)::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(stop_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  void run() {
    char buf[2048];
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) (void)::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_ = -1;
  int stop_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// ---- the bare transparent relay: one thread, one epoll loop ----

class BareRelay {
 public:
  /// Made on a thread of the game namespace: its sockets, rules and thread live there.
  BareRelay() {
    listener_ = transparent_socket();
    int one = 1;
    ::setsockopt(listener_, SOL_IP, IP_RECVORIGDSTADDR, &one, sizeof one);
    const sockaddr_in a = socket_address({127, 0, 0, 1}, 0);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) std::abort();
    stop_ = ::eventfd(0, EFD_NONBLOCK);
    epoll_ = ::epoll_create1(0);
    watch(listener_, kListener);
    watch(stop_, kStop);
    thread_ = std::thread([this] { run(); });
  }
  ~BareRelay() {
    const std::uint64_t one = 1;
    (void)::write(stop_, &one, sizeof one);
    thread_.join();
    for (const auto& f : flows_) {
      ::close(f.down);
      ::close(f.up);
    }
    ::close(listener_);
    ::close(stop_);
    ::close(epoll_);
  }
  [[nodiscard]] std::uint16_t port() const { return bound_port(listener_); }

  /// The capture's own rules for datagrams from `game_port`, under this relay's table name and mark slot, and a
  /// policy route of its own. Run in the game namespace; the error text of the first failure.
  static std::optional<std::string> divert(std::uint16_t listener_port, std::uint16_t game_port) {
    intercept::nft::CaptureRuleSpec spec;
    spec.slot = kBareSlot;
    spec.listener_port = listener_port;
    spec.source_ports = {game_port};
    // Not owned: an owned table lives only as long as the netlink socket that made it, and run_nft closes its own.
    std::string rules = intercept::nft::ruleset_text(spec, false);
    const std::string ours = intercept::nft::table_name(kBareSlot);
    for (auto at = rules.find(ours); at != std::string::npos; at = rules.find(ours, at))
      rules.replace(at, ours.size(), kBareTable);
    if (auto r = intercept::nft::run_nft(rules); !r) return r.error();
    if (auto r = intercept::add_policy_route(kBareRoute); !r) return r.error();
    return std::nullopt;
  }
  static void undivert() {
    (void)intercept::nft::run_nft(fmt::format("add table inet {0}\ndelete table inet {0}\n", kBareTable));
    (void)intercept::remove_policy_route(kBareRoute);
  }

 private:
  static constexpr std::uint64_t kListener = ~std::uint64_t{0};
  static constexpr std::uint64_t kStop = ~std::uint64_t{0} - 1;
  struct Flow {
    sockaddr_in game{};
    int down = -1;  // bound to the server's address, connected to the game: answers look like the server's
    int up = -1;    // connected to the server
  };

  static int transparent_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int one = 1;
    const std::uint32_t mark = intercept::nft::kOwnMark;
    ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    return fd;
  }
  void watch(int fd, std::uint64_t key) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = key;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
  }

  // A datagram the listener took: the flow's first (later ones reach the flow's own socket).
  void on_listener() {
    char buf[2048];
    char control[64];
    for (;;) {
      sockaddr_in from{};
      iovec iov{buf, sizeof buf};
      msghdr m{};
      m.msg_name = &from;
      m.msg_namelen = sizeof from;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(listener_, &m, 0);
      if (n < 0) return;
      std::optional<sockaddr_in> to;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) {
          sockaddr_in d{};
          std::memcpy(&d, CMSG_DATA(c), sizeof d);
          to = d;
        }
      if (!to) continue;
      Flow* flow = nullptr;
      for (auto& f : flows_)
        if (f.game.sin_addr.s_addr == from.sin_addr.s_addr && f.game.sin_port == from.sin_port) flow = &f;
      if (flow == nullptr) {
        Flow f;
        f.game = from;
        f.down = transparent_socket();
        if (::bind(f.down, reinterpret_cast<const sockaddr*>(&*to), sizeof *to) != 0 ||
            ::connect(f.down, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
          ::close(f.down);
          continue;
        }
        f.up = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        const std::uint32_t mark = intercept::nft::kOwnMark;
        ::setsockopt(f.up, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
        ::connect(f.up, reinterpret_cast<const sockaddr*>(&*to), sizeof *to);
        flows_.push_back(f);
        flow = &flows_.back();
        watch(flow->down, (flows_.size() - 1) * 2);
        watch(flow->up, (flows_.size() - 1) * 2 + 1);
      }
      (void)::send(flow->up, buf, static_cast<std::size_t>(n), 0);
    }
  }

  void run() {
    flows_.reserve(16);  // the loop keys flows by index; no reallocation under it
    char buf[2048];
    epoll_event events[16];
    for (;;) {
      const int n = ::epoll_wait(epoll_, events, 16, -1);
      for (int i = 0; i < n; ++i) {
        const std::uint64_t key = events[i].data.u64;
        if (key == kStop) return;
        if (key == kListener) {
          on_listener();
          continue;
        }
        const Flow& f = flows_[key / 2];
        const bool from_game = key % 2 == 0;
        for (;;) {
          const ssize_t got = ::recv(from_game ? f.down : f.up, buf, sizeof buf, 0);
          if (got < 0) break;
          (void)::send(from_game ? f.up : f.down, buf, static_cast<std::size_t>(got), 0);
        }
      }
    }
  }

  int listener_ = -1;
  int stop_ = -1;
  int epoll_ = -1;
  std::vector<Flow> flows_;
  std::thread thread_;
};

// The bare relay in a process of its own, as the service is: the far ends (echo servers, relays) are threads of this
// benchmark, so with the relay among them its round trip would switch between processes twice less than the
// service's, and a switch between processes costs more than one between threads of one (on a VM above all).
class BareRelayProcess {
 public:
  /// Forks on the calling thread, which must be in the game namespace: the child makes the relay there.
  BareRelayProcess() {
    int ports[2] = {-1, -1}, stop[2] = {-1, -1};
    if (::pipe2(ports, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(ports[0]);
      ::close(stop[1]);
      {
        BareRelay relay;
        const std::uint16_t port = relay.port();
        (void)!::write(ports[1], &port, sizeof port);
        // Ends when the benchmark closes its end, or exits.
        char c = 0;
        while (::read(stop[0], &c, 1) < 0 && errno == EINTR) {
        }
      }
      ::_exit(0);
    }
    ::close(ports[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    if (::read(ports[0], &port_, sizeof port_) != static_cast<ssize_t>(sizeof port_)) port_ = 0;
    ::close(ports[0]);
  }
  ~BareRelayProcess() {
    ::close(stop_);
    int status = 0;
    (void)::waitpid(pid_, &status, 0);
  }
  BareRelayProcess(const BareRelayProcess&) = delete;
  BareRelayProcess& operator=(const BareRelayProcess&) = delete;
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  std::uint16_t port_ = 0;
};

// ---- games ----

struct GameFigures {
  std::uint64_t answered = 0;
  std::uint64_t lost = 0;
  double p50_us = 0;
  double p99_us = 0;
  double max_us = 0;
  std::uint64_t slow = 0;           // answers that took 10 ms or more
  std::uint64_t worst_sent_ns = 0;  // when the slowest was sent (CLOCK_MONOTONIC)
  // From the sending of each slow answer to its arrival, and from each late tick's due time to its sending: the
  // spans in which this game's road or the game itself was held up (CLOCK_MONOTONIC nanoseconds).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> slow_spans, late_spans;
};

// "<at>:<for>,..." as (at, at + for) pairs. By hand: a regular expression over a line of thousands of events recurses
// deep enough to overflow the stack.
std::vector<std::pair<std::uint64_t, std::uint64_t>> parse_spans(std::string_view text) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const std::size_t colon = item.find(':');
    std::uint64_t at = 0, span = 0;
    if (colon != std::string_view::npos) {
      (void)std::from_chars(item.data(), item.data() + colon, at);
      (void)std::from_chars(item.data() + colon + 1, item.data() + item.size(), span);
      spans.emplace_back(at, at + span);
    }
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  }
  return spans;
}

// The text after `key` up to the end of its word, in the line that begins with `line_start`; empty when absent.
std::string_view event_field(std::string_view text, std::string_view line_start, std::string_view key) {
  const std::size_t line = text.find(line_start);
  if (line == std::string_view::npos) return {};
  const std::string_view rest = text.substr(line, text.find('\n', line) - line);
  const std::size_t at = rest.find(key);
  if (at == std::string_view::npos) return {};
  const std::string_view value = rest.substr(at + key.size());
  return value.substr(0, value.find(' '));
}

// The slow answers of `road` during which neither another road of `roads` nor the road's own game was held up: the
// road's own stalls. The others are the machine's (this VM, the shared cores). A millisecond of slack either side.
std::vector<std::pair<std::uint64_t, std::uint64_t>> own_stalls(const GameFigures& road,
                                                                std::initializer_list<const GameFigures*> roads) {
  constexpr std::uint64_t kSlack = 1'000'000;
  const auto overlaps = [](std::pair<std::uint64_t, std::uint64_t> a, std::pair<std::uint64_t, std::uint64_t> b) {
    return a.first <= b.second + kSlack && b.first <= a.second + kSlack;
  };
  const auto any_overlap = [&](const auto& span, const auto& list) {
    return std::any_of(list.begin(), list.end(), [&](const auto& s) { return overlaps(span, s); });
  };
  std::vector<std::pair<std::uint64_t, std::uint64_t>> own;
  for (const auto& span : road.slow_spans) {
    bool found = any_overlap(span, road.late_spans);
    for (const GameFigures* g : roads)
      if (g != &road) found = found || any_overlap(span, g->slow_spans) || any_overlap(span, g->late_spans);
    if (!found) own.push_back(span);
  }
  return own;
}

class TickGame {
 public:
  /// With `b2b_ticks`, the game goes on to that many round trips back to back once `start_file` + "-b2b" appears.
  TickGame(const NetnsPair& pair, const std::string& program, const std::string& server_ip, std::uint16_t port,
           unsigned long ticks, unsigned long b2b_ticks, const fs::path& start_file, const fs::path& log) {
    std::vector<std::string> args{server_ip, std::to_string(port), std::to_string(kTickUs), std::to_string(ticks),
                                  start_file.string()};
    if (b2b_ticks != 0) {
      args.push_back(std::to_string(b2b_ticks));
      args.push_back(start_file.string() + "-b2b");
    }
    pair.in_game([&] {
      child_ = std::make_unique<ChildProcess>(program, args, std::map<std::string, std::string>{}, log.string());
    });
  }
  [[nodiscard]] pid_t pid() const { return child_->pid(); }
  /// The game's bound port, once it says it.
  std::optional<std::uint16_t> port() {
    if (!child_->wait_for_stderr("port ")) return std::nullopt;
    static const std::regex re(R"(port ([0-9]+))");
    std::smatch m;
    const std::string text = child_->stderr_text();
    if (!std::regex_search(text, m, re)) return std::nullopt;
    return static_cast<std::uint16_t>(std::stoul(m[1].str()));
  }
  /// The figures of the ticks (`b2b`: of the back-to-back part).
  std::optional<GameFigures> result(std::chrono::milliseconds limit, bool b2b = false) {
    if (!child_->wait_for_stderr(b2b ? "result b2b answered=" : "result answered=", limit)) return std::nullopt;
    static const std::string figures =
        R"(answered=([0-9]+) lost=([0-9]+) p50_ns=([0-9]+) p99_ns=([0-9]+) max_ns=([0-9]+) slow=([0-9]+) )"
        R"(worst_sent_ns=([0-9]+))";
    static const std::regex ticks_re("result " + figures);
    static const std::regex b2b_re("result b2b " + figures);
    const std::regex& re = b2b ? b2b_re : ticks_re;
    std::smatch m;
    const std::string text = child_->stderr_text();
    // The result line comes after the events line: the figures' line only, for the regular expression.
    const std::string_view result_line = [&] {
      const std::string_view all(text);
      const std::size_t at = all.find(b2b ? "result b2b answered=" : "result answered=");
      return at == std::string_view::npos ? std::string_view{} : all.substr(at, all.find('\n', at) - at);
    }();
    const std::string line(result_line);
    if (!std::regex_search(line, m, re)) return std::nullopt;
    const std::string_view events = b2b ? "events b2b " : "events slow=";
    return GameFigures{std::stoull(m[1].str()),
                       std::stoull(m[2].str()),
                       std::stod(m[3].str()) / 1000.0,
                       std::stod(m[4].str()) / 1000.0,
                       std::stod(m[5].str()) / 1000.0,
                       std::stoull(m[6].str()),
                       std::stoull(m[7].str()),
                       parse_spans(event_field(text, events, "slow=")),
                       parse_spans(event_field(text, events, "late="))};
  }

 private:
  std::unique_ptr<ChildProcess> child_;
};

// ---- one phase: direct, bare relay and one service road at once ----

struct RoadFigures {
  std::string name;
  GameFigures game;
  std::optional<Cost> cost;  // none for direct UDP
};

struct PhaseFigures {
  std::string mode;           // "at tick spacing" or "back to back"
  std::uint64_t wall_ns = 0;  // from the first datagram's go to the last game's end
  RoadFigures direct;
  RoadFigures bare;
  RoadFigures service;
};

double per_datagram(std::uint64_t total, const GameFigures& g) {
  return g.answered == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(2 * g.answered);
}

void print_phase(const PhaseFigures& p, benchmark::State& state, const std::string& prefix) {
  fmt::print("\n{}, {}:\n{:<32} {:>8} {:>5} {:>8} {:>8} {:>8} {:>8} {:>8} {:>8} {:>12} {:>14} {:>13}\n", p.service.name,
             p.mode, "road", "answered", "lost", "p50 us", "p99 us", "+p50 us", "+p99 us", "max ms", ">=10 ms",
             "CPU us/dgram", "wake-ups/dgram", "(involuntary)");
  const auto added = [&](const RoadFigures& r) {
    return std::pair{r.game.p50_us - p.direct.game.p50_us, r.game.p99_us - p.direct.game.p99_us};
  };
  for (const RoadFigures* r : {&p.direct, &p.bare, &p.service}) {
    const auto [a50, a99] = added(*r);
    const std::string cpu = r->cost ? fmt::format("{:.1f}", per_datagram(r->cost->cpu_ns, r->game) / 1000.0) : "-";
    const std::string wakes = r->cost ? fmt::format("{:.2f}", per_datagram(r->cost->switches, r->game)) : "-";
    const std::string preempt = r->cost ? fmt::format("{:.2f}", per_datagram(r->cost->preemptions, r->game)) : "-";
    fmt::print("{:<32} {:>8} {:>5} {:>8.1f} {:>8.1f} {:>8.1f} {:>8.1f} {:>8.2f} {:>8} {:>12} {:>14} {:>13}\n", r->name,
               r->game.answered, r->game.lost, r->game.p50_us, r->game.p99_us, a50, a99, r->game.max_us / 1000.0,
               r->game.slow, cpu, wakes, preempt);
  }
  // A stall on one road alone is the road's; one that held up another road or the game itself, the machine's.
  const auto own = [&](const RoadFigures& r) {
    return own_stalls(r.game, {&p.direct.game, &p.bare.game, &p.service.game});
  };
  for (const RoadFigures* r : {&p.direct, &p.bare, &p.service}) {
    if (r->game.slow == 0) continue;
    const auto mine = own(*r);
    std::string listed;
    for (std::size_t i = 0; i < mine.size() && i < 5; ++i)
      listed += fmt::format("{}{:.2f} ms sent at {:.6f} s", i ? ", " : ": ",
                            static_cast<double>(mine[i].second - mine[i].first) / 1e6,
                            static_cast<double>(mine[i].first) / 1e9);
    fmt::print(
        "  {}: slowest answer {:.2f} ms, sent at {:.6f} s (CLOCK_MONOTONIC); of its {} answers of 10 ms or more, {} "
        "came while no other road and not its own game was held up{}\n",
        r->name, r->game.max_us / 1000.0, static_cast<double>(r->game.worst_sent_ns) / 1e9, r->game.slow, mine.size(),
        listed);
  }
  for (const RoadFigures* r : {&p.bare, &p.service}) {
    // Wake-ups and CPU side by side: a run far off the others shows which thread carried it.
    const double rounds = r->game.answered ? double(r->game.answered) : 1.0;
    std::string threads;
    for (const auto& [name, n] : r->cost->by_name) {
      const auto ran = r->cost->run_ns_by_name.find(name);
      const double ran_us = ran == r->cost->run_ns_by_name.end() ? 0.0 : double(ran->second) / 1000.0;
      threads += fmt::format(" {}={:.2f}/{:.0f}", name, double(n) / rounds, ran_us / rounds);
    }
    fmt::print("  {} by thread (wake-ups / CPU us per round trip, one datagram each way):{}\n", r->name, threads);
  }
  const auto [b50, b99] = added(p.bare);
  const auto [s50, s99] = added(p.service);
  const double cpu_ratio =
      per_datagram(p.service.cost->cpu_ns, p.service.game) / per_datagram(p.bare.cost->cpu_ns, p.bare.game);
  const double wake_ratio =
      per_datagram(p.service.cost->switches, p.service.game) / per_datagram(p.bare.cost->switches, p.bare.game);
  // An added figure is the difference of two noisy percentiles: the bare relay's can come out at or below zero, and a
  // ratio to it then says nothing (it printed negative or infinite ratios). The service's own at or below zero added
  // nothing measurable: its ratio is zero, not negative.
  const auto latency_ratio = [](double service, double bare) -> std::optional<double> {
    if (!(bare > 0.0)) return std::nullopt;
    return std::max(service, 0.0) / bare;
  };
  const auto r50 = latency_ratio(s50, b50), r99 = latency_ratio(s99, b99);
  const auto ratio_text = [](std::optional<double> r) {
    return r ? fmt::format("{:.2f}x", *r) : std::string("- (the bare relay added nothing)");
  };
  fmt::print("  {} against the bare relay: CPU {:.2f}x, wake-ups {:.2f}x, added p50 {}, added p99 {}\n", p.service.name,
             cpu_ratio, wake_ratio, ratio_text(r50), ratio_text(r99));
  // The service relays one game here: at tick spacing its share of a core is what a player's game costs.
  const double core_pct =
      p.wall_ns == 0 ? 0.0 : 100.0 * static_cast<double>(p.service.cost->cpu_ns) / static_cast<double>(p.wall_ns);
  fmt::print("  {}: {:.2f} % of a core while it relays the game\n", p.service.name, core_pct);
  state.counters[prefix + "_core_pct"] = core_pct;
  state.counters[prefix + "_cpu_us_per_dgram"] = per_datagram(p.service.cost->cpu_ns, p.service.game) / 1000.0;
  state.counters[prefix + "_bare_cpu_us_per_dgram"] = per_datagram(p.bare.cost->cpu_ns, p.bare.game) / 1000.0;
  state.counters[prefix + "_wakeups_per_dgram"] = per_datagram(p.service.cost->switches, p.service.game);
  state.counters[prefix + "_bare_wakeups_per_dgram"] = per_datagram(p.bare.cost->switches, p.bare.game);
  state.counters[prefix + "_max_ms"] = p.service.game.max_us / 1000.0;
  state.counters[prefix + "_slow_answers"] = static_cast<double>(p.service.game.slow);
  // Those the machine cannot explain: the road's own stalls.
  state.counters[prefix + "_own_slow_answers"] = static_cast<double>(own(p.service).size());
  state.counters[prefix + "_bare_max_ms"] = p.bare.game.max_us / 1000.0;
  state.counters[prefix + "_added_p50_us"] = s50;
  state.counters[prefix + "_added_p99_us"] = s99;
  state.counters[prefix + "_bare_added_p50_us"] = b50;
  state.counters[prefix + "_bare_added_p99_us"] = b99;
  state.counters[prefix + "_cpu_ratio"] = cpu_ratio;
  state.counters[prefix + "_wakeups_ratio"] = wake_ratio;
  if (r50) state.counters[prefix + "_added_p50_ratio"] = *r50;
  if (r99) state.counters[prefix + "_added_p99_ratio"] = *r99;
}

/// One road's phase: at tick spacing, then (unless turned off) back to back.
using Phases = std::vector<PhaseFigures>;

class TickRoads {
 public:
  explicit TickRoads(std::unique_ptr<NetnsPair> pair) : pair_(std::move(pair)) {
    std::string tmpl = "/tmp/tvk-ticks-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    ticks_ = 1000;
    if (const char* t = std::getenv("TERVIK_TICKS"); t != nullptr && std::atoi(t) > 0)
      ticks_ = static_cast<unsigned long>(std::atoi(t));
    if (const char* t = std::getenv("TERVIK_B2B_TICKS"); t != nullptr && std::atoi(t) >= 0)
      b2b_ticks_ = static_cast<unsigned long>(std::atoi(t));
    pair_->in_server([&] {
      direct_server_ = std::make_unique<EchoServer>(pair_->server_ip());
      bare_server_ = std::make_unique<EchoServer>(pair_->server_ip());
      service_server_ = std::make_unique<EchoServer>(pair_->server_ip());
    });
  }
  ~TickRoads() {
    pair_->in_game([] { BareRelay::undivert(); });
    fs::remove_all(dir_);
  }

  /// The manual road: a session through the UDP relay, started over IPC for the game's port.
  std::expected<Phases, std::string> manual() {
    Secret<32> relay_private, psk;
    random_bytes(relay_private.span());
    random_bytes(psk.span());
    std::unique_ptr<testing::FakeRelay> relay;
    pair_->in_server([&] {
      relay = std::make_unique<testing::FakeRelay>(relay_private, psk,
                                                   boost::asio::ip::make_address(pair_->server_ip_text()));
    });
    // The relay answers in the server's place, as the QUIC relay of the automatic road does and as the bare relay's
    // echo server does: every road's round trip crosses the same number of processes.
    relay->set_echo_data(true);
    const fs::path dir = dir_ / "manual";
    fs::create_directories(dir);
    const std::map<std::string, std::string> env{
        {"ProgramData", dir.string()},
        {"TERVIK_IPC_SOCKET", (dir / "svc.sock").string()},
        {"TERVIK_RELAYS", fmt::format("{}:{}", pair_->server_ip_text(), relay->udp_endpoint().port())},
        {"TERVIK_DATAPATH_BACKEND", "nft_tproxy_ipv4"},
        {"TERVIK_CONTROL_URL", "http://127.0.0.1:1"},
        {"TERVIK_CATALOG_ORIGIN", "https://127.0.0.1:1/"}};
    auto svc = start_service(dir, env);
    if (!svc) return std::unexpected(svc.error());
    auto client = connect(dir);
    if (!client) return std::unexpected(std::string("no IPC connection"));
    const std::string token = slurp(dir / "tervik.token");

    TickGame game(*pair_, TERVIK_TICK_GAME_PATH, pair_->server_ip_text(), service_server_->port(), ticks_, b2b_ticks_,
                  dir / "start", dir / "game.txt");
    const auto port = game.port();
    if (!port) return std::unexpected(std::string("the game never bound its socket"));
    const std::string request =
        fmt::format(R"({{"type":"start_game_session","pid":{},"game_name":"tick-game","connection_id":"7a",)"
                    R"("relay_public_key":"{}","session_psk":"{}","session_token":"t","game_local_port":{}}})",
                    game.pid(), to_hex(relay->public_key()), to_hex(psk.span()), *port);
    client->send(fmt::format(R"({{"token":"{}","request":{}}})", token, request) + "\n");
    const std::string started = client->read_line().value_or("<no reply>");
    if (started.find("session started") == std::string::npos)
      return std::unexpected("the manual session did not start: " + started);
    // Carried once the relay forwards the game's datagrams.
    if (!relay->wait_for_frames(20, std::chrono::seconds(30)).size())
      return std::unexpected(std::string("the manual session carried nothing"));
    return run_phase("manual session (UDP relay)", game, dir, svc->get());
  }

  /// The automatic road: the routing hub recognises the catalog's game and carries it through the QUIC relay.
  /// The automatic road's service armed with no game, per cent of a core; none when not measured.
  [[nodiscard]] std::optional<double> armed_idle_pct() const { return armed_idle_pct_; }

  std::expected<Phases, std::string> automatic() {
    testing::TestCa ca;
    testing::CatalogSigner signer{5};
    std::unique_ptr<testing::FakeQuicRelay> relay;
    std::unique_ptr<testing::FakeControlPlane> plane;
    std::unique_ptr<testing::FakeSafetyEndpoint> safety;
    // Sessions start on the default route's interface; nothing is sent to it but the server namespace.
    (void)pair_->game_command(fmt::format("ip route add default via {}", pair_->server_ip_text()));
    pair_->in_server([&] {
      testing::FakeQuicRelayOptions options;
      options.bind_address = pair_->server_ip_text();
      options.ip_sans = {pair_->server_ip_text()};
      options.record_datagrams = false;
      relay = std::make_unique<testing::FakeQuicRelay>(ca, options);
    });
    pair_->in_game([&] {
      plane = std::make_unique<testing::FakeControlPlane>(ca.issue_loopback_server());
      safety = std::make_unique<testing::FakeSafetyEndpoint>();
    });
    const fs::path dir = dir_ / "automatic";
    fs::create_directories(dir);
    const auto write = [&](const std::string& name, const std::string& text) {
      std::ofstream(dir / name) << text;
      return (dir / name).string();
    };
    const auto client_cert = ca.issue_client();
    const std::map<std::string, std::string> env{
        {"ProgramData", dir.string()},
        {"TERVIK_IPC_SOCKET", (dir / "svc.sock").string()},
        {"TERVIK_ROUTE_POLICY_V2", "1"},
        {"TERVIK_DATAPATH_BACKEND", "nft_tproxy_ipv4"},
        {"TERVIK_CONTROL_URL", safety->url()},
        {"TERVIK_CATALOG_ORIGIN", plane->base_url() + "/cat"},
        {"TERVIK_CATALOG_REGION", "BR"},
        {"TERVIK_CATALOG_CACHE", (dir / "cache").string()},
        {"TERVIK_CATALOG_CA_FILE", write("catalog-ca.pem", ca.cert_pem())},
        {"TERVIK_CATALOG_SIGNING_PUBLIC_KEY", signer.key_hex()},
        {"TERVIK_V2_CONTROL_URL", plane->base_url()},
        {"TERVIK_V2_CLIENT_CERT_FILE", write("client.pem", client_cert.cert_pem)},
        {"TERVIK_V2_CLIENT_KEY_FILE", write("client.key", client_cert.key_pem)},
        {"TERVIK_V2_RELAY_CA_FILE", write("relay-ca.pem", ca.cert_pem())},
        {"TERVIK_V2_BEARER_FILE", write("bearer", "0123456789abcdefghijklmnopqrstuvwxyzABCD\n")},
        {"TERVIK_V2_CONTROL_CA_FILE", write("control-ca.pem", ca.cert_pem())}};

    const auto ep = relay->endpoint();
    const std::string endpoint = fmt::format("{}:{}", ep.address().to_string(), ep.port());
    const std::uint64_t now = unix_ms_now();
    std::vector<testing::ControlReply> plans;
    for (int n = 1; n <= 20; ++n)
      plans.push_back(testing::ControlReply{
          200,
          fmt::format(R"({{"session_id":"s-{}","policy_version":4,"inventory_generation":2,)"
                      R"("reason":"best_relay_estimated","primary":{{"role":"primary","ingress":{{"relay_id":{},)"
                      R"("endpoint":"{}","transport":"quic_datagram_v2","node_identity":"{}"}},)"
                      R"("egress_relay_id":21,"grant":"g-{}"}},"session_token":"tok-{}","issued_at_ms":{},)"
                      R"("valid_until_ms":{}}})",
                      n, kRelayId, endpoint, relay->fingerprint(), n, n, now, now + 3'600'000),
          {},
          {}});
    plane->script("/v3/routing/session", std::move(plans));
    plane->script_json("/v3/routing/close", R"({"session_id":"closed"})");
    const Bytes obj =
        signer.object(testing::region_object_json(1, "cs2", "BR", testing::CatalogRange{pair_->server_ip(), 32}));
    const std::string sha = sha256_hex(obj);
    plane->script("/cat/cs2/BR/" + sha + ".hvz",
                  testing::ControlReply{200, std::string(obj.begin(), obj.end()), {}, {}});
    plane->script_json("/cat/cs2/BR/latest.json", fmt::format(R"({{"generation":1,"sha256":"{}"}})", sha));

    auto svc = start_service(dir, env);
    if (!svc) return std::unexpected(svc.error());
    ChildProcess& service = *svc->get();
    if (!service.wait_for_stderr("routing hub started") ||
        !service.wait_for_stderr("catalog installed game_id=cs2 generation=1", std::chrono::seconds(60)))
      return std::unexpected("the routing hub did not install the catalog:\n" + service.stderr_text());
    auto client = connect(dir);
    if (!client) return std::unexpected(std::string("no IPC connection"));
    const std::string token = slurp(dir / "tervik.token");
    client->send(fmt::format(R"({{"token":"{}","request":{}}})", token,
                             R"({"type":"set_route_profile","profile_id":"cs2","enabled":true})") +
                 "\n");
    (void)client->read_line();
    if (!service.wait_for_stderr("game capture armed game_id=cs2", std::chrono::seconds(60)))
      return std::unexpected("the hub never armed the game's capture:\n" + service.stderr_text());
    // The game starts once the armed session has reached its relay, as a player starts a game after turning
    // routing on: a flow its session cannot carry within the first-packet budget goes direct and stays so.
    if (!testing::eventually([&] { return relay->connection_count() >= 1; }, std::chrono::seconds(60)))
      return std::unexpected("the armed session never reached its relay:\n" + service.stderr_text());
    armed_idle_pct_ = armed_idle(service, relay->connection_count());

    const auto exe = testing::install_game_executable(TERVIK_TICK_GAME_PATH, dir / "game", "bin/game.exe");
    TickGame game(*pair_, exe.string(), pair_->server_ip_text(), service_server_->port(), ticks_, b2b_ticks_,
                  dir / "start", dir / "game.txt");
    // Carried once the QUIC relay receives the game's datagrams.
    if (!relay->wait_for_datagrams(50, std::chrono::seconds(60)))
      return std::unexpected(
          "the automatic session carried nothing through the QUIC relay (is the capture backend the Linux one?):\n" +
          service.stderr_text());
    const std::size_t before = relay->datagram_count();
    auto figures = run_phase("automatic session (QUIC relay)", game, dir, svc->get());
    if (figures) {
      const std::size_t relayed = relay->datagram_count() - before;
      fmt::print("  the QUIC relay received {} datagrams during the automatic phases ({} + {} counted round trips)\n",
                 relayed, ticks_, b2b_ticks_);
    }
    return figures;
  }

 private:
  // Stopped as an operator stops it: the service removes its rules and its cgroup leaf (which no namespace holds).
  struct StopService {
    void operator()(ChildProcess* svc) const {
      svc->signal(SIGINT);
      (void)svc->wait();
      delete svc;
    }
  };
  using Service = std::unique_ptr<ChildProcess, StopService>;

  std::expected<Service, std::string> start_service(const fs::path& dir, std::map<std::string, std::string> env) {
    env["SPDLOG_LEVEL"] = "info";
    // The runtime's worker count is the service's own setting; a run may set it to see what it costs.
    if (const char* w = std::getenv("TERVIK_WORKER_THREADS"); w != nullptr) env["TERVIK_WORKER_THREADS"] = w;
    Service svc;
    // TERVIK_BENCH_SVC measures another build of the service (an earlier one, say) with this benchmark.
    const char* other = std::getenv("TERVIK_BENCH_SVC");
    const std::string program = other != nullptr && *other != '\0' ? other : TERVIK_SVC_PATH;
    pair_->in_game([&] { svc.reset(new ChildProcess(program, env, (dir / "svc.txt").string())); });
    if (!svc->wait_for_stderr("tervik-svc ready"))
      return std::unexpected("tervik-svc did not start:\n" + svc->stderr_text());
    return svc;
  }
  static std::optional<testing::UnixLineClient> connect(const fs::path& dir) {
    return testing::UnixLineClient::connect((dir / "svc.sock").string());
  }

  // Starts the direct and bare games beside the service's `game`, waits until all three run, then counts.
  std::expected<Phases, std::string> run_phase(const std::string& name, TickGame& game, const fs::path& dir,
                                               ChildProcess* svc) {
    const fs::path start = dir / "start";
    TickGame direct(*pair_, TERVIK_TICK_GAME_PATH, pair_->server_ip_text(), direct_server_->port(), ticks_, b2b_ticks_,
                    start, dir / "direct.txt");
    TickGame bare_game(*pair_, TERVIK_TICK_GAME_PATH, pair_->server_ip_text(), bare_server_->port(), ticks_, b2b_ticks_,
                       start, dir / "bare.txt");
    const auto bare_port = bare_game.port();
    if (!direct.port() || !bare_port) return std::unexpected(std::string("a game never bound its socket"));
    std::unique_ptr<BareRelayProcess> bare;
    std::optional<std::string> failed;
    pair_->in_game([&] {
      bare = std::make_unique<BareRelayProcess>();
      failed = bare->port() == 0 ? std::optional<std::string>("it never bound its listener")
                                 : BareRelay::divert(bare->port(), *bare_port);
    });
    if (failed) return std::unexpected("the bare relay's rules failed: " + *failed);
    // A second of ticks for every road to settle (flows made, sessions carrying).
    std::this_thread::sleep_for(std::chrono::seconds(1));

    clockid_t svc_clock{};
    if (::clock_getcpuclockid(svc->pid(), &svc_clock) != 0)
      return std::unexpected(std::string("no CPU clock for the service process"));
    clockid_t bare_clock{};
    if (::clock_getcpuclockid(bare->pid(), &bare_clock) != 0)
      return std::unexpected(std::string("no CPU clock for the bare relay's process"));
    Phases phases;
    const auto measure = [&](const std::string& mode, const fs::path& go, bool b2b,
                             unsigned long ticks) -> std::optional<std::string> {
      const CostSnapshot svc_before = snapshot(svc->pid(), svc_clock);
      const CostSnapshot bare_before = snapshot(bare->pid(), bare_clock);
      const std::uint64_t started = clock_ns(CLOCK_MONOTONIC);
      std::ofstream(go) << "go\n";
      const auto limit = std::chrono::milliseconds(ticks * (b2b ? 100 : kTickUs / 1000) + 60'000);
      const auto g = game.result(limit, b2b);
      const auto d = direct.result(limit, b2b);
      const auto b = bare_game.result(limit, b2b);
      const CostSnapshot svc_after = snapshot(svc->pid(), svc_clock);
      const CostSnapshot bare_after = snapshot(bare->pid(), bare_clock);
      if (!g || !d || !b) return "a game did not finish " + mode;
      if (g->answered == 0 || b->answered == 0 || d->answered == 0) return "a road answered nothing " + mode;
      PhaseFigures p;
      p.mode = mode;
      p.wall_ns = clock_ns(CLOCK_MONOTONIC) - started;
      p.direct = {"direct UDP", *d, std::nullopt};
      p.bare = {"bare relay (1 thread)", *b, cost_between(bare_before, bare_after)};
      p.service = {name, *g, cost_between(svc_before, svc_after)};
      phases.push_back(std::move(p));
      return std::nullopt;
    };
    auto failure = measure("at tick spacing", start, false, ticks_);
    if (!failure && b2b_ticks_ != 0) {
      // The games tick uncounted meanwhile, so every road starts the back-to-back part warm.
      failure = measure("back to back", start.string() + "-b2b", true, b2b_ticks_);
    }
    pair_->in_game([&] {
      BareRelay::undivert();
      bare.reset();
    });
    if (failure) return std::unexpected(*failure);
    return phases;
  }

  // What the service costs armed with no game: its share of a core over TERVIK_IDLE_SECONDS (default 10), after
  // as long again for the session's start to settle.
  static std::optional<double> armed_idle(ChildProcess& service, std::size_t connections) {
    int seconds = 10;
    if (const char* t = std::getenv("TERVIK_IDLE_SECONDS"); t != nullptr && std::atoi(t) >= 0) seconds = std::atoi(t);
    clockid_t clock{};
    if (seconds == 0 || ::clock_getcpuclockid(service.pid(), &clock) != 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const CostSnapshot before = snapshot(service.pid(), clock);
    const std::uint64_t wall = clock_ns(CLOCK_MONOTONIC);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Cost cost = cost_between(before, snapshot(service.pid(), clock));
    const double span = static_cast<double>(clock_ns(CLOCK_MONOTONIC) - wall);
    const double pct = 100.0 * static_cast<double>(cost.cpu_ns) / span;
    fmt::print("\nautomatic session armed, no game ({} relay connection(s)): {:.3f} % of a core over {} s\n",
               connections, pct, seconds);
    std::string threads;
    for (const auto& [name, ran] : cost.run_ns_by_name) {
      const auto woken = cost.by_name.find(name);
      threads += fmt::format(" {}={:.3f}%/{:.1f}", name, 100.0 * static_cast<double>(ran) / span,
                             woken == cost.by_name.end() ? 0.0 : 1e9 * static_cast<double>(woken->second) / span);
    }
    fmt::print("  by thread (share of a core / wake-ups a second):{}\n", threads);
    return pct;
  }

  std::optional<double> armed_idle_pct_;  // measured by automatic()
  std::unique_ptr<NetnsPair> pair_;
  fs::path dir_;
  unsigned long ticks_ = 1000;
  unsigned long b2b_ticks_ = 5000;
  std::unique_ptr<EchoServer> direct_server_;
  std::unique_ptr<EchoServer> bare_server_;
  std::unique_ptr<EchoServer> service_server_;
};

void BM_TickRoads(benchmark::State& state) {
  for (auto _ : state) {
    std::string why;
    auto pair = testing::nft_capture_pair(why);
    if (!pair) {
      state.SkipWithError(("the Linux capture cannot run here: " + why).c_str());
      return;
    }
    TickRoads roads(std::move(pair));
    fmt::print("tick roads: {} counted ticks of {} us per road and phase, 64-byte datagrams\n",
               std::getenv("TERVIK_TICKS") ? std::getenv("TERVIK_TICKS") : "1000", kTickUs);
    const auto print = [&](const Phases& phases, const std::string& prefix) {
      for (const auto& p : phases) print_phase(p, state, p.mode == "back to back" ? prefix + "_b2b" : prefix);
    };
    // TERVIK_ROADS=manual or automatic runs that road alone.
    const std::string only = std::getenv("TERVIK_ROADS") ? std::getenv("TERVIK_ROADS") : "";
    std::expected<Phases, std::string> manual = std::unexpected(std::string("not run (TERVIK_ROADS)"));
    if (only != "automatic") manual = roads.manual();
    if (manual)
      print(*manual, "manual");
    else
      fmt::print("\nmanual road: {}\n", manual.error());
    std::expected<Phases, std::string> automatic = std::unexpected(std::string("not run (TERVIK_ROADS)"));
    if (only != "manual") automatic = roads.automatic();
    if (const auto idle = roads.armed_idle_pct()) state.counters["auto_armed_idle_core_pct"] = *idle;
    if (automatic)
      print(*automatic, "auto");
    else
      fmt::print("\nautomatic road: {}\n", automatic.error());
    std::fflush(stdout);
    if (!manual && !automatic) state.SkipWithError("neither road ran");
  }
}
BENCHMARK(BM_TickRoads)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tervik::bench
