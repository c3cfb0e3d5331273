#include "intercept/nft/nft_tproxy_datapath.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/thread_name.hpp"
#include "intercept/datapath_thread.hpp"
#include "intercept/executor_loop.hpp"
#include "intercept/log_target.hpp"
#include "intercept/nft/capture_cgroup.hpp"
#include "intercept/nft/capture_slots.hpp"
#include "intercept/nft/nft_rules.hpp"
#include "intercept/nft/nft_tproxy_backend.hpp"
#include "intercept/nft/tproxy_socket.hpp"
#include "intercept/reply_injection.hpp"
#include "platform/exec_events.hpp"
#include "platform/process_hold.hpp"
#include "platform/udp_owner_table.hpp"

namespace tervik::intercept {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxDatagram = 65'536;
constexpr int kEpollBatch = 64;
// Samples a game keeps between flushes into its histogram; one wake-up may route more (a full listener queue).
constexpr std::size_t kCodeSamplesPerFlush = 256;
// epoll tags below this are the datapath's own descriptors; a flow's are its entry's address (+1 for the socket
// towards the server).
enum Tag : std::uint64_t { kStop = 1, kWake = 2, kHoldTimer = 3, kListener = 4, kFirstFlowTag = 8 };

std::uint64_t key_of(const sockaddr_in& a) {
  return (std::uint64_t{ntohl(a.sin_addr.s_addr)} << 16) | ntohs(a.sin_port);
}

Ipv4Bytes octets(const sockaddr_in& a) {
  Ipv4Bytes b{};
  std::memcpy(b.data(), &a.sin_addr.s_addr, 4);
  return b;
}

// The datapath's raw answer socket, shared with the flows that answer from it: a reply given on another thread
// after the datapath stopped still finds it open, never a descriptor reused meanwhile.
struct SharedFd {
  explicit SharedFd(int f) : fd(f) {}
  ~SharedFd() {
    if (fd >= 0) ::close(fd);
  }
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;
  const int fd;
};

// A flow's context with the sockets replies are sent on; they close with the last holder (a sink's reply path
// among them), so a reply for a forgotten flow never reaches a reused descriptor.
struct NftFlowContext final : FlowContext {
  NftFlowContext(std::shared_ptr<GameCounters> c, const FlowKey& k, bool loopback, int down_fd, int up_fd,
                 std::shared_ptr<const SharedFd> answer_socket, const sockaddr_in& server_addr,
                 const sockaddr_in& game_addr)
      : FlowContext(std::move(c), k, 0, loopback),
        down(down_fd),
        up(up_fd),
        answer_holder(std::move(answer_socket)),
        answer(answer_holder ? answer_holder->fd : -1),
        server(server_addr),
        game(game_addr) {}
  ~NftFlowContext() {
    if (down >= 0) ::close(down);
    ::close(up);
  }
  NftFlowContext(const NftFlowContext&) = delete;
  NftFlowContext& operator=(const NftFlowContext&) = delete;
  /// To the game as the server: from the flow socket, or from the datapath's answer socket when a local server
  /// holds the address:port and the flow has none.
  bool to_game(ByteSpan p) const {
    if (down >= 0) return ::send(down, p.data(), p.size(), 0) >= 0;
    return send_as_server(answer, server, game, p.data(), p.size());
  }
  int down;  // bound to the server's address, connected to the game; -1 when a local server holds that address
  int up;    // ours, connected to the server: the path of a flow that passes through
  std::shared_ptr<const SharedFd> answer_holder;
  int answer;  // answer_holder's
  sockaddr_in server, game;
};

// One command sent at once on its flow's sockets, on the thread that gives it: a datagram socket has no batch to
// gather, and the flow's sockets are non-blocking.
bool inject_now(InjectCommand::Tag tag, const FlowContext& context, ByteSpan p) {
  const auto& ctx = static_cast<const NftFlowContext&>(context);
  const bool reply = tag == InjectCommand::Tag::Reply;
  if (reply ? !ctx.to_game(p) : ::send(ctx.up, p.data(), p.size(), MSG_DONTWAIT) < 0) {
    bump(ctx.counters->reply_inject_errors);
    return false;
  }
  bump(reply ? ctx.counters->replies_injected : ctx.counters->direct_packets);
  return true;
}

// What the injection thread still sends: commands queued before direct injection was set (none today), kept so
// the thread's loop stays the one every backend shares.
struct NftInjector {
  void add(InjectCommand& cmd) {
    if (cmd.context) (void)inject_now(cmd.tag, *cmd.context, cmd.payload.span());
    cmd.context.reset();
    cmd.payload = ReplyPayload{};
  }
  [[nodiscard]] static bool full() noexcept { return false; }
  static void flush() noexcept {}
};
static_assert(ReplyInjector<NftInjector>);

using Owners = std::vector<std::pair<std::uint16_t, std::uint32_t>>;

// Decisions made later by the router, process exits from capture supervision, and the owner thread's latest
// table, for the datapath thread.
struct Inbox final : RoutingDecisionSink {
  explicit Inbox(int wake_fd) : wake(wake_fd) {}
  bool deliver(std::uint32_t pid, ProcessRouting routing) override {
    return queue(decisions, std::pair{pid, std::move(routing)});
  }
  bool exited(std::uint32_t pid) { return queue(exits, pid); }
  // A process the owner thread has just moved into the capture's cgroup as it started.
  bool started(std::uint32_t pid) { return queue(starts, pid); }
  // Nothing is queued once the datapath has closed its inbox: the sender learns it is gone.
  template <typename List, typename Item>
  bool queue(List& list, Item&& item) {
    {
      std::lock_guard lock(mu);
      if (closed) return false;
      list.push_back(std::forward<Item>(item));
    }
    poke();
    return true;
  }
  void offer(Owners owners) {
    {
      std::lock_guard lock(mu);
      snapshot = std::move(owners);
    }
    poke();
  }
  void poke() const {
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
  const int wake;
  std::mutex mu;
  bool closed = false;
  std::vector<std::pair<std::uint32_t, ProcessRouting>> decisions;
  std::vector<std::uint32_t> exits;
  std::vector<std::uint32_t> starts;
  std::optional<Owners> snapshot;
  // When a scan of the datapath's has work again with the table it has (MonoTime ticks): set by the datapath
  // thread, read by the owner thread, which hands over an unchanged table only then.
  std::atomic<std::int64_t> scan_due{0};
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

namespace {

// The owners of the sockets in `port_of` (by inode) among the processes of the calling thread's network namespace:
// every inode of `port_of` gets an entry, empty when no process here holds it.
//
// A desktop's processes hold tens of thousands of descriptors, each read by one readlink: the walk uses the plain
// calls, relative to open directories and into one buffer: a third of the time of path objects per entry.
std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> walk_socket_owners(
    const std::unordered_map<std::uint64_t, std::uint16_t>& port_of,
    const std::function<bool(std::uint32_t)>& candidate = {}) {
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> owners;
  for (const auto& [inode, port] : port_of) owners[inode];
  if (port_of.empty()) return owners;
  // Only processes of this network namespace can own these sockets; the others' descriptors are not read.
  char here[128];
  const ssize_t here_len = ::readlink("/proc/thread-self/ns/net", here, sizeof here);
  const std::unique_ptr<DIR, int (*)(DIR*)> procs(::opendir("/proc"), ::closedir);
  if (here_len <= 0 || !procs) return owners;
  const int procs_fd = ::dirfd(procs.get());
  constexpr std::string_view kPrefix = "socket:[";
  char link[128];
  char path[48];
  while (const dirent* proc = ::readdir(procs.get())) {
    const std::string_view name = proc->d_name;
    std::uint32_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size()) continue;
    *fmt::format_to_n(path, sizeof path - 1, "{}/ns/net", name).out = '\0';
    const ssize_t ns_len = ::readlinkat(procs_fd, path, link, sizeof link);
    if (ns_len != here_len || std::memcmp(link, here, static_cast<std::size_t>(ns_len)) != 0) continue;
    if (candidate && !candidate(pid)) continue;
    *fmt::format_to_n(path, sizeof path - 1, "{}/fd", name).out = '\0';
    const int fds_fd = ::openat(procs_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds_fd < 0) continue;  // ended meanwhile, or not ours to read
    const std::unique_ptr<DIR, int (*)(DIR*)> fds(::fdopendir(fds_fd), ::closedir);
    if (!fds) {
      ::close(fds_fd);
      continue;
    }
    while (const dirent* fd = ::readdir(fds.get())) {
      if (fd->d_name[0] == '.') continue;
      const ssize_t n = ::readlinkat(fds_fd, fd->d_name, link, sizeof link);
      if (n <= static_cast<ssize_t>(kPrefix.size()) || static_cast<std::size_t>(n) >= sizeof link) continue;
      const std::string_view target(link, static_cast<std::size_t>(n));
      if (!target.starts_with(kPrefix) || target.back() != ']') continue;
      std::uint64_t inode = 0;
      if (std::from_chars(target.data() + kPrefix.size(), target.data() + target.size() - 1, inode).ec != std::errc{})
        continue;
      if (const auto it = owners.find(inode); it != owners.end()) it->second.push_back(pid);
    }
  }
  return owners;
}

std::unordered_map<std::uint64_t, std::uint16_t> udp_ports_here() {
  std::unordered_map<std::uint64_t, std::uint16_t> port_of;
  for (const auto& l : platform::parse_proc_net_udp(read_text("/proc/thread-self/net/udp")))
    port_of.emplace(l.inode, l.local_port);
  return port_of;
}

std::vector<std::pair<std::uint16_t, std::uint32_t>> owner_list(
    const std::unordered_map<std::uint64_t, std::uint16_t>& port_of,
    const std::unordered_map<std::uint64_t, std::vector<std::uint32_t>>& owners) {
  std::vector<std::pair<std::uint16_t, std::uint32_t>> out;
  for (const auto& [inode, port] : port_of) {
    const auto it = owners.find(inode);
    if (port == 0 || it == owners.end()) continue;
    for (const auto pid : it->second) out.emplace_back(port, pid);
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::uint16_t, std::uint32_t>> udp_owners_here() {
  const auto port_of = udp_ports_here();
  return owner_list(port_of, walk_socket_owners(port_of));
}

struct UdpOwnerReader::State {
  std::chrono::milliseconds full_every;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> owners;  // of the last walk, by inode
  MonoClock::time_point walked{};
  std::uint64_t walks = 0;
  Scope scope{};
  std::uint64_t generation = 0;  // the scope's, at the last walk
};

UdpOwnerReader::UdpOwnerReader(std::chrono::milliseconds full_every)
    : state_(std::make_unique<State>(State{full_every, {}, {}, 0})) {}

UdpOwnerReader::UdpOwnerReader(const UdpOwnerReader& other) : UdpOwnerReader(other.state_->full_every) {}
UdpOwnerReader& UdpOwnerReader::operator=(const UdpOwnerReader& other) {
  if (this != &other) state_ = std::make_unique<State>(State{other.state_->full_every, {}, {}, 0});
  return *this;
}
UdpOwnerReader::UdpOwnerReader(UdpOwnerReader&&) noexcept = default;
UdpOwnerReader& UdpOwnerReader::operator=(UdpOwnerReader&&) noexcept = default;
UdpOwnerReader::~UdpOwnerReader() = default;

std::vector<std::pair<std::uint16_t, std::uint32_t>> UdpOwnerReader::operator()() {
  State& s = *state_;
  const auto port_of = udp_ports_here();
  const auto now = MonoClock::now();
  const std::uint64_t generation = s.scope.generation ? s.scope.generation() : 0;
  bool walk = s.walks == 0 || now - s.walked >= s.full_every || generation != s.generation;
  for (auto it = port_of.begin(); !walk && it != port_of.end(); ++it) {
    const auto known = s.owners.find(it->first);
    if (known == s.owners.end()) {
      walk = true;  // a socket the last walk did not see
      break;
    }
    // An owner that has exited may have left the socket to a child: only a walk finds who holds it now.
    for (const auto pid : known->second) {
      if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        walk = true;
        break;
      }
    }
  }
  if (walk) {
    s.owners = walk_socket_owners(port_of, s.scope.candidates ? s.scope.candidates() : nullptr);
    s.generation = generation;
    s.walked = now;
    ++s.walks;
  }
  return owner_list(port_of, s.owners);
}

std::uint64_t UdpOwnerReader::walks() const noexcept {
  return state_->walks;
}

void UdpOwnerReader::set_scope(Scope scope) {
  state_->scope = std::move(scope);
}

struct NftTproxyDatapath::Core {
  struct Process {
    std::unique_ptr<FlowSinkFactory> factory;
    std::vector<std::uint16_t> bypass;
    std::set<std::uint16_t> ports;
    std::shared_ptr<GameStats> stats;
    // Since the last flush, per datagram: from the kernel's receive to the sink's return or the direct send, and
    // the stages (capture to wake-up, wake-up to routed).
    std::vector<std::uint64_t> latency_ns;
    StageSamples stage_ns{kCodeSamplesPerFlush};
  };
  struct Flow {
    std::shared_ptr<NftFlowContext> context;
    std::unique_ptr<FlowSink> sink;
    std::uint32_t pid = 0;
    sockaddr_in game{};
    bool direct = false;
    bool overlay = false;  // a datagram of it went to its session: not a flow that stays direct
    bool retired = false;  // forgotten in this pass of the loop: events already taken for it are skipped
  };

  DatapathStartArgs args;
  NftDatapathOptions options;
  std::shared_ptr<DatapathShared> shared;
  std::uint32_t slot = 0;
  std::unique_ptr<nft::CaptureTable> table;  // made in the caller's namespace, used by the datapath thread
  TransparentListener listener;
  int epoll = -1, stop = -1, wake = -1, timer = -1;  // the timer paces the owner thread
  int refresh = -1;                                  // the datapath asks the owner thread for a read now
  // A game found as it starts is moved into `games` by the owner thread; none when exec events or the cgroup are
  // not available.
  std::unique_ptr<platform::ExecEvents> execs;
  std::unique_ptr<GameCgroup> games;
  int answer = -1;  // raw: answers flows whose server is a local socket, when the kernel allows one
  std::shared_ptr<const SharedFd> answer_socket;  // owns `answer`
  std::shared_ptr<ReplyChannel> inject;
  std::shared_ptr<Inbox> inbox;

  // The datapath thread's own state.
  std::map<std::uint32_t, Process> processes;
  std::unordered_map<std::uint16_t, std::uint32_t> port_owner;  // diverted port -> routed pid
  std::map<std::uint32_t, MonoTime> not_routed;                 // decided at
  // Processes whose routing is being decided, with their ports: diverted already, so that their datagrams wait in
  // the hold for the decision instead of leaving directly and moving to the relay midway.
  std::map<std::uint32_t, std::set<std::uint16_t>> pending;
  // Processes moved into `games` (until they exit). The sockets opened in the cgroup (theirs and their children's)
  // are diverted whatever their port; `table_owners` names the owner of every port of the latest table. A diverted
  // datagram of a port the table did not have yet waits in the hold with pid 0 until the owner thread's next read
  // names its owner.
  std::set<std::uint32_t> cgroup_pids;
  std::unordered_map<std::uint16_t, std::uint32_t> table_owners;
  bool refresh_asked = false;
  struct Held {
    sockaddr_in game{}, server{};
    std::uint32_t pid = 0;
    MonoTime at{};
    std::int64_t received_ns = 0;
  };
  HoldQueue<Held> hold;
  // The counters of flows whose process is not routed (datagrams that left the hold directly): reported nowhere.
  std::shared_ptr<GameStats> unrouted = std::make_shared<GameStats>(0, MonoTime{});
  std::unordered_map<std::uint64_t, std::unique_ptr<Flow>> flows;
  // Flows forgotten during a pass of the loop live to its end: an event of the same epoll_wait may still name one.
  std::vector<std::unique_ptr<Flow>> retired;
  std::vector<std::uint16_t> installed;
  bool table_present = false;
  MonoTime woke_at{};             // the latest return of epoll_wait
  std::int64_t woke_real_ns = 0;  // the same on the kernel's receive clock (CLOCK_REALTIME)
  Owners owners;                  // the latest table
  int hold_timer = -1;            // wakes the loop for the hold's oldest datagram
  MonoTime hold_armed{};          // what hold_timer is set to; zero: disarmed
  FlowReader flow_reader;
  NftInjector own_injector;  // replies its own sinks queued during a pass
  InjectCommand reply_cmd;

  ~Core() {
    for (const int fd : {epoll, stop, wake, timer, refresh, hold_timer, listener.fd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  bool watch(int fd, std::uint64_t tag) const {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = tag;
    return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e) == 0;
  }

  // The loop on a thread of its own: one pass per wake-up until the stop.
  void run() {
    // Replies the sinks give while this thread handles a wake-up go out from here when it has, without waking
    // the injection thread: in ping-pong that wake-up would be a large part of the cost of a datagram.
    const ReplyChannel::DrainingScope own_replies(*inject);
    while (pass(-1)) {
    }
  }

  // Waits up to `timeout_ms` (-1: until something happens; 0: takes what is ready), then handles what is ready.
  // False once the stop has come or the wait itself failed: the loop is over.
  bool pass(int timeout_ms) {
    std::array<epoll_event, kEpollBatch> events;
    alignas(8) static thread_local std::array<std::uint8_t, kMaxDatagram> buf;
    const int n = ::epoll_wait(epoll, events.data(), kEpollBatch, timeout_ms);
    if (n < 0) return errno == EINTR;
    woke_at = MonoClock::now();
    woke_real_ns = realtime_ns();
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
      switch (tag) {
        case kStop:
          return false;
        case kWake: {
          std::uint64_t v = 0;
          (void)!::read(wake, &v, sizeof v);
          drain_inbox();
          break;
        }
        case kHoldTimer: {
          std::uint64_t v = 0;
          (void)!::read(hold_timer, &v, sizeof v);
          break;  // expire_held below
        }
        case kListener:
          while (const auto d = receive_diverted(listener.fd, buf.data(), buf.size())) {
            bump(shared->counters.packets);
            if (d->original_destination)
              on_diverted(d->from, *d->original_destination, {buf.data(), d->size}, d->received_ns);
          }
          break;
        default:
          on_flow_socket(tag, flow_reader);
          break;
      }
    }
    expire_held();
    arm_hold_timer();
    inject_own_replies(*inject, own_injector, reply_cmd);
    for (auto& [pid, process] : processes) flush_game_samples(process.latency_ns, process.stage_ns, *process.stats);
    retired.clear();
    return true;
  }

  static std::int64_t realtime_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }

  // One datagram's figures. The capture's moment is the kernel's receive time (0: the kernel gave none, counted
  // as the wake-up); there is no batch, so wake-up to batch is 0 and batch to routed is the code's own time.
  void sample(Process& process, std::int64_t received_ns, bool sent_direct) {
    const auto since_wake = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(MonoClock::now() - woke_at).count());
    const std::uint64_t to_wake =
        received_ns != 0 && woke_real_ns > received_ns ? static_cast<std::uint64_t>(woke_real_ns - received_ns) : 0;
    auto& lists = process.stage_ns.lists;
    lists[kCaptureToWake].push_back(to_wake);
    lists[kWakeToBatch].push_back(0);
    lists[kBatchToRouted].push_back(sent_direct ? 0 : since_wake);
    lists[kRoutedToSent].push_back(sent_direct ? since_wake : 0);
    lists[kWakeToRouted].push_back(since_wake);
    process.latency_ns.push_back(to_wake + since_wake);
    if (process.latency_ns.size() == kCodeSamplesPerFlush)
      flush_game_samples(process.latency_ns, process.stage_ns, *process.stats);
  }

  // The owner thread: reads the table (which takes long on a busy machine) away from the packets, at start, at every
  // tick, and when the datapath or the exec thread asks, and hands the latest to the datapath thread.
  //
  // A table that has not changed is handed over only when asked for or when a scan has work of its own with it
  // (see publish_scan_due): each handing-over wakes the datapath's thread, the packet thread in the service, which
  // would otherwise wake every tick with no game to find.
  void owner_loop() {
    Owners last;
    for (bool asked = true;;) {
      Owners table = options.owners();
      std::sort(table.begin(), table.end());
      const bool due = MonoClock::now().time_since_epoch().count() >= inbox->scan_due.load(std::memory_order_relaxed);
      if (asked || due || table != last) {
        last = table;
        inbox->offer(std::move(table));
      }
      asked = false;
      for (bool read_now = false; !read_now;) {
        pollfd p[3] = {{timer, POLLIN, 0}, {stop, POLLIN, 0}, {refresh, POLLIN, 0}};
        if (::poll(p, 3, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if ((p[1].revents & POLLIN) != 0) return;
        std::uint64_t ticks = 0;
        if ((p[0].revents & POLLIN) != 0) read_now = ::read(timer, &ticks, sizeof ticks) > 0 || read_now;
        if ((p[2].revents & POLLIN) != 0 && ::read(refresh, &ticks, sizeof ticks) > 0) read_now = asked = true;
      }
    }
  }

  // Only a process the router may route, or one in the capture's cgroup (a game's child, whose diverted datagrams
  // wait for the table to name their owner), can own a socket the capture acts on: the others' descriptors, nearly
  // all of a desktop's, are not read. The router's rules changing brings a walk with the new test.
  UdpOwnerReader::Scope owner_scope() const {
    const std::shared_ptr<ProcessRouter> router = args.router;
    std::filesystem::path members = games ? games->path() / "cgroup.procs" : std::filesystem::path{};
    return UdpOwnerReader::Scope{
        [router, members] {
          std::unordered_set<std::uint32_t> in_group;
          if (!members.empty()) {
            std::ifstream in(members);
            for (std::uint32_t pid = 0; in >> pid;) in_group.insert(pid);
          }
          return std::function<bool(std::uint32_t)>(
              [router, in_group = std::move(in_group)](std::uint32_t pid) {
                return in_group.contains(pid) || router->may_route(pid);
              });
        },
        [router] { return router->rules_generation(); }};
  }

  // The exec thread: a game that has just started is moved into the cgroup at once, never behind an owner read;
  // the owner thread then reads at once, for the sockets of a game that was quicker than the move.
  void exec_loop() {
    std::vector<std::uint32_t> started;
    for (;;) {
      pollfd p[2] = {{execs->fd(), POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if ((p[1].revents & POLLIN) != 0) return;
      if ((p[0].revents & POLLIN) != 0 && capture_started_games(started)) {
        const std::uint64_t one = 1;
        (void)!::write(refresh, &one, sizeof one);
      }
    }
  }

  // Moves each process that has just exec'd a game's executable into the capture's cgroup and tells the datapath;
  // true when one was.
  bool capture_started_games(std::vector<std::uint32_t>& started) {
    started.clear();
    // Events the kernel dropped on a full socket are lost: the owner table finds those games a little later.
    (void)execs->read(started);
    bool any = false;
    std::error_code ec;
    const auto here = fs::read_symlink("/proc/thread-self/ns/net", ec);
    for (const auto pid : started) {
      // The events are the whole machine's: a process of another network namespace is another capture's business.
      std::error_code pid_ec;
      if (pid == args.own_pid || ec || fs::read_symlink(fmt::format("/proc/{}/ns/net", pid), pid_ec) != here ||
          pid_ec || !args.router->names_game_image(pid))
        continue;
      std::expected<void, InterceptError> moved;
      {
        // Stopped while it moves (one RCU grace period of the kernel's, longer than a small program takes to its
        // first socket), so that no socket of it is made outside the cgroup. Not holdable (traced, refused): moved
        // as it runs, and a socket it opens meanwhile is found by the read made at once.
        const auto hold = platform::ProcessHold::hold(pid);
        moved = games->add(pid);
      }
      if (!moved) {
        log::warn(kLogTarget, "a starting game could not be captured from its start",
                  {log::field("pid", pid), log::field("error", moved.error().message())});
        continue;
      }
      log::info(kLogTarget, "game process captured as it started", {log::field("pid", pid)});
      any = inbox->started(pid) || any;
    }
    return any;
  }

  // Owner table: new processes are asked about, routed ones get their new sockets diverted.
  void scan() {
    const MonoTime now = MonoClock::now();
    // The flows of a process that is not routed (datagrams that left the hold directly) are kept while an answer
    // may still come, until the process is asked about again.
    retire_flows([&](const Flow& f) {
      if (processes.contains(f.pid) || pending.contains(f.pid)) return false;
      const auto decided = not_routed.find(f.pid);
      return decided == not_routed.end() || now - decided->second >= options.recheck_after;
    });
    std::map<std::uint32_t, std::set<std::uint16_t>> by_pid;
    table_owners.clear();
    for (const auto& [port, pid] : owners) {
      by_pid[pid].insert(port);
      if (games) table_owners.emplace(port, pid);
    }
    for (const auto& [pid, ports] : by_pid) {
      if (pid == 0 || processes.contains(pid)) continue;
      if (const auto it = pending.find(pid); it != pending.end()) {
        if (!it->second.empty() || cgroup_pids.contains(pid)) it->second = divertible(ports, {});
        continue;
      }
      if (const auto it = not_routed.find(pid); it != not_routed.end() && now - it->second < options.recheck_after)
        continue;
      bump(shared->counters.classifications);
      auto c = args.router->classify_process(pid, inbox);
      if (std::holds_alternative<RoutingPending>(c)) {
        // Only a process seen for the first time waits: asking again about one found not to be a game must not
        // divert its traffic every time.
        pending[pid] = not_routed.contains(pid) ? std::set<std::uint16_t>{} : divertible(ports, {});
        continue;
      }
      apply(pid, std::move(*decided(std::move(c))));
    }
    for (auto& [pid, p] : processes) {
      const auto it = by_pid.find(pid);
      p.ports = it == by_pid.end() ? std::set<std::uint16_t>{} : divertible(it->second, p.bypass);
    }
    sync_rules();
    resolve_unowned();
  }

  // Held datagrams of ports nobody was known to own (sockets of the cgroup): those whose owner the latest table
  // names go on as that owner's, to its route once routed, directly when it is not being routed.
  void resolve_unowned() {
    bool any = false;
    for (auto& r : hold.records) {
      if (r.address.pid != 0) continue;
      const std::uint16_t port = ntohs(r.address.game.sin_port);
      if (const auto o = port_owner.find(port); o != port_owner.end()) {
        r.address.pid = o->second;
      } else if (const auto c = table_owners.find(port); c != table_owners.end()) {
        r.address.pid = c->second;
      }
      any = any || r.address.pid != 0;
    }
    if (!any) return;
    release_held([&](const Held& h) { return processes.contains(h.pid); }, false);
    release_held([&](const Held& h) { return h.pid != 0 && !pending.contains(h.pid); }, true);
  }

  // The ports of `ports` that are diverted: neither the game's own bypass ports nor the excluded ones.
  std::set<std::uint16_t> divertible(std::set<std::uint16_t> ports, const std::vector<std::uint16_t>& bypass) const {
    std::erase_if(ports, [&](std::uint16_t port) {
      return std::find(bypass.begin(), bypass.end(), port) != bypass.end() ||
             std::find(args.config.excluded_ports.begin(), args.config.excluded_ports.end(), port) !=
                 args.config.excluded_ports.end();
    });
    return ports;
  }

  // A datagram of a process being decided waits; when the hold is full, that process's waiting datagrams and this
  // one leave directly, in order.
  void hold_datagram(std::uint32_t pid, const sockaddr_in& game, const sockaddr_in& server, ByteSpan payload,
                     std::int64_t received_ns) {
    if (hold_packet(hold, payload, Held{game, server, pid, MonoClock::now(), received_ns})) {
      bump(shared->counters.held_packets);
      return;
    }
    std::uint64_t released = 0;
    release_held(
        [&](const Held& h) {
          released += h.pid == pid ? 1 : 0;
          return h.pid == pid;
        },
        true);
    bump(shared->counters.hold_timeouts, released + 1);
    const std::uint64_t key = key_of(server) * 0x9E3779B97F4A7C15ULL ^ key_of(game);
    if (Flow* f = open_flow(game, server, key, true)) route(*f, payload, received_ns);
  }

  // Sends the held datagrams `which` picks on, oldest first, as if they had just arrived (to the decided route);
  // `direct`: they gave up waiting, and are counted so. The others stay, in order.
  template <class Which>
  void release_held(Which which, bool direct) {
    if (hold.records.empty()) return;
    hold.spare_bytes.clear();
    hold.spare_records.clear();
    std::swap(hold.bytes, hold.spare_bytes);
    std::swap(hold.records, hold.spare_records);
    // spare_* now hold what was held; what stays is copied back into the emptied store.
    for (const auto& r : hold.spare_records) {
      const ByteSpan payload{hold.spare_bytes.data() + r.offset, r.length};
      if (!which(r.address)) {
        (void)hold_packet(hold, payload, r.address);
        continue;
      }
      const Held& h = r.address;
      const std::uint64_t key = key_of(h.server) * 0x9E3779B97F4A7C15ULL ^ key_of(h.game);
      auto it = flows.find(key);
      Flow* f = it != flows.end() ? it->second.get() : open_flow(h.game, h.server, key, direct);
      if (f == nullptr) {
        bump(shared->counters.foreign_packets);
        continue;
      }
      route(*f, payload, h.received_ns);
    }
    hold.spare_bytes.clear();
    hold.spare_records.clear();
  }

  // Datagrams that waited their time leave directly.
  void expire_held() {
    if (hold.records.empty()) return;
    const MonoTime now = MonoClock::now();
    const auto deadline = std::chrono::duration_cast<MonoClock::duration>(options.hold_time);
    std::uint64_t expired = 0;
    release_held(
        [&](const Held& h) {
          const bool out = now - h.at >= deadline;
          expired += out ? 1 : 0;
          return out;
        },
        true);
    if (expired != 0) bump(shared->counters.hold_timeouts, expired);
  }

  // Milliseconds until the oldest held datagram's wait ends; -1 with nothing held.
  // The timer wakes the loop when the oldest held datagram's wait runs out; it is set again only when that moment
  // moves, so a loop with nothing held makes no call for it.
  void arm_hold_timer() {
    const MonoTime due = hold.records.empty()
                             ? MonoTime{}
                             : hold.records.front().address.at +
                                   std::chrono::duration_cast<MonoClock::duration>(options.hold_time);
    if (due == hold_armed) return;
    itimerspec at{};
    if (due != MonoTime{}) {
      // Absolute on the monotonic clock, which is the steady clock's; never zero, which would disarm it.
      const auto ns = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                    due.time_since_epoch())
                                                    .count());
      at.it_value.tv_sec = ns / 1'000'000'000;
      at.it_value.tv_nsec = ns % 1'000'000'000;
    }
    if (::timerfd_settime(hold_timer, TFD_TIMER_ABSTIME, &at, nullptr) == 0) hold_armed = due;
  }

  void apply(std::uint32_t pid, ProcessRouting routing) {
    pending.erase(pid);
    auto* routed = std::get_if<Routed>(&routing);
    if (routed == nullptr) {
      not_routed[pid] = MonoClock::now();
      // Its new sockets stop being diverted; those it opened in the cgroup still are, and pass through.
      if (games && cgroup_pids.contains(pid)) games->release(pid);
      release_held([pid](const Held& h) { return h.pid == pid; }, true);
      return;
    }
    Process p;
    p.latency_ns.reserve(kCodeSamplesPerFlush);
    p.factory = std::move(routed->flow_sink_factory);
    p.bypass = std::move(routed->bypass_ports);
    p.stats = std::make_shared<GameStats>(pid, MonoClock::now());
    {
      std::lock_guard lock(shared->stats_mutex);
      shared->stats[pid] = p.stats;
    }
    processes[pid] = std::move(p);
    shared->counters.games.store(processes.size(), std::memory_order_relaxed);
    log::info(kLogTarget, "game process attached to the capture", {log::field("pid", pid)});
    // What it sent meanwhile goes to its session now, in the order it was sent.
    release_held([pid](const Held& h) { return h.pid == pid; }, false);
  }

  void drain_inbox() {
    std::vector<std::pair<std::uint32_t, ProcessRouting>> decisions;
    std::vector<std::uint32_t> exits;
    std::vector<std::uint32_t> starts;
    std::optional<Owners> fresh;
    {
      std::lock_guard lock(inbox->mu);
      decisions.swap(inbox->decisions);
      exits.swap(inbox->exits);
      starts.swap(inbox->starts);
      fresh.swap(inbox->snapshot);
    }
    if (fresh) {
      owners = std::move(*fresh);
      refresh_asked = false;
    }
    for (const auto pid : starts) start_game(pid);
    for (auto& [pid, routing] : decisions) apply(pid, std::move(routing));
    for (const auto pid : exits) forget(pid);
    if (fresh || !decisions.empty() || !starts.empty()) {
      scan();
    } else if (!exits.empty()) {
      sync_rules();
    }
    publish_scan_due();
  }

  // When a scan has work again with the table it has: a process found not to be routed that still holds sockets is
  // asked about again, and the flows of processes that are not routed are retired, recheck_after after the
  // decision (at once for a flow of no process known to the datapath).
  void publish_scan_due() {
    const auto again = std::chrono::duration_cast<MonoClock::duration>(options.recheck_after);
    MonoTime due = MonoTime::max();
    for (const auto& [port, pid] : owners) {
      if (pending.contains(pid)) continue;  // its decision brings the next scan
      if (const auto it = not_routed.find(pid); it != not_routed.end()) due = std::min(due, it->second + again);
    }
    for (const auto& [key, f] : flows) {
      if (processes.contains(f->pid) || pending.contains(f->pid)) continue;
      const auto it = not_routed.find(f->pid);
      due = std::min(due, it == not_routed.end() ? MonoTime{} : it->second + again);
    }
    inbox->scan_due.store(due.time_since_epoch().count(), std::memory_order_relaxed);
  }

  // A process moved into the capture's cgroup as it started is asked about at once, before it has a socket; its
  // datagrams wait in the hold meanwhile.
  void start_game(std::uint32_t pid) {
    cgroup_pids.insert(pid);
    if (processes.contains(pid) || pending.contains(pid)) return;
    not_routed.erase(pid);  // it runs another program now
    bump(shared->counters.classifications);
    auto c = args.router->classify_process(pid, inbox);
    if (std::holds_alternative<RoutingPending>(c)) {
      pending[pid] = {};
      return;
    }
    apply(pid, std::move(*decided(std::move(c))));
  }

  // Flows `which` picks stop being served; they live to the end of the loop's pass.
  template <class Which>
  void retire_flows(Which which) {
    for (auto it = flows.begin(); it != flows.end();) {
      Flow& f = *it->second;
      if (!which(f)) {
        ++it;
        continue;
      }
      if (f.context->down >= 0) ::epoll_ctl(epoll, EPOLL_CTL_DEL, f.context->down, nullptr);
      ::epoll_ctl(epoll, EPOLL_CTL_DEL, f.context->up, nullptr);
      f.retired = true;
      retired.push_back(std::move(it->second));
      it = flows.erase(it);
    }
  }

  void forget(std::uint32_t pid) {
    pending.erase(pid);
    cgroup_pids.erase(pid);
    not_routed.erase(pid);
    retire_flows([pid](const Flow& f) { return f.pid == pid; });
    if (processes.erase(pid) != 0) {
      std::lock_guard lock(shared->stats_mutex);
      shared->stats.erase(pid);
    }
    shared->counters.games.store(processes.size(), std::memory_order_relaxed);
  }

  // One transaction replaces the table whenever the set of diverted ports changes.
  void sync_rules() {
    std::vector<std::uint16_t> ports;
    port_owner.clear();
    for (const auto& [pid, p] : processes) {
      for (const auto port : p.ports) {
        ports.push_back(port);
        port_owner[port] = pid;
      }
    }
    for (const auto& [pid, pending_ports] : pending) {
      for (const auto port : pending_ports) {
        if (port_owner.try_emplace(port, pid).second) ports.push_back(port);
      }
    }
    std::sort(ports.begin(), ports.end());
    // With the cgroup, the table stays while the capture runs: a game moved in is diverted without a rule change.
    const bool wanted = !ports.empty() || games != nullptr;
    if (ports == installed && table_present == wanted) return;
    std::expected<void, std::string> r;
    if (!wanted) {
      r = table->remove();
    } else {
      nft::CaptureRuleSpec spec;
      spec.slot = slot;
      spec.listener_port = listener.port;
      spec.source_ports = ports;
      spec.include_loopback = options.include_loopback;
      if (games) spec.cgroup = games->match();
      r = table->install(spec);
    }
    if (!r) {
      log::warn(kLogTarget, "capture rules not updated", {log::field("error", r.error())});
      return;
    }
    installed = std::move(ports);
    table_present = wanted;
    // Counted once the kernel has the rules, so a reader sees only ports that are really diverted; the table is
    // this capture's one handle on the network, and a waiter takes it as the sign that diverting of the processes'
    // ports has begun.
    shared->counters.known_ports.store(installed.size(), std::memory_order_relaxed);
    shared->counters.network_handles.store(installed.empty() ? 0 : 1, std::memory_order_relaxed);
  }

  void on_diverted(const sockaddr_in& game, const sockaddr_in& server, ByteSpan payload, std::int64_t received_ns) {
    const std::uint64_t key = key_of(server) * 0x9E3779B97F4A7C15ULL ^ key_of(game);
    auto it = flows.find(key);
    if (it == flows.end()) {
      const std::uint16_t port = ntohs(game.sin_port);
      const auto owner = port_owner.find(port);
      if (owner != port_owner.end() && pending.contains(owner->second)) {
        hold_datagram(owner->second, game, server, payload, received_ns);
        return;
      }
      // A socket of the cgroup the latest table did not have yet: it waits for the owner thread's next read.
      if (owner == port_owner.end() && !table_owners.contains(port) && games) {
        hold_datagram(0, game, server, payload, received_ns);
        if (!refresh_asked) {
          refresh_asked = true;
          const std::uint64_t one = 1;
          (void)!::write(refresh, &one, sizeof one);
        }
        return;
      }
      Flow* f = open_flow(game, server, key, false);
      if (f == nullptr) {
        bump(shared->counters.foreign_packets);
        return;
      }
      it = flows.find(key);
    }
    route(*it->second, payload, received_ns);
  }

  // `direct`: the flow's datagrams leave directly whatever its process's routing (they gave up waiting for it).
  Flow* open_flow(const sockaddr_in& game, const sockaddr_in& server, std::uint64_t key, bool direct) {
    const std::uint16_t port = ntohs(game.sin_port);
    std::uint32_t pid = 0;
    bool pass = direct;
    if (const auto owner = port_owner.find(port); owner != port_owner.end()) {
      pid = owner->second;
    } else if (const auto c = table_owners.find(port); c != table_owners.end()) {
      pid = c->second;
      pass = true;  // diverted for its cgroup only: a port kept out of the capture, or a process not routed
    } else if (!direct) {
      return nullptr;  // a rule of a process forgotten a moment ago
    }
    const auto routed = processes.find(pid);
    // A process that is not routed (its wait ended or it was found not to be a game) gets a direct flow.
    Process* process = routed == processes.end() ? nullptr : &routed->second;
    int down = open_flow_socket(server, game, nft::kOwnMark);
    // A local server (one on loopback above all) holds its address:port; the flow is then answered from the raw
    // socket, and its later datagrams keep coming through the listener, which finds the flow by its key.
    if (down < 0 && (errno != EADDRINUSE || answer < 0)) return nullptr;
    const int up = open_direct_socket(server, nft::kOwnMark);
    if (up < 0) {
      if (down >= 0) ::close(down);
      return nullptr;
    }
    const FlowKey fk{0, octets(game), ntohs(game.sin_port), octets(server), ntohs(server.sin_port)};
    auto flow = std::make_unique<Flow>();
    const std::shared_ptr<GameStats>& stats = process != nullptr ? process->stats : unrouted;
    flow->context = std::make_shared<NftFlowContext>(std::shared_ptr<GameCounters>(stats, &stats->counters), fk,
                                                     fk.dst_addr[0] == 127, down, up, answer_socket, server, game);
    flow->pid = pid;
    flow->direct = pass || process == nullptr;
    flow->game = game;
    Flow* raw = flow.get();
    if ((down >= 0 && !watch(down, reinterpret_cast<std::uint64_t>(raw))) ||
        !watch(up, reinterpret_cast<std::uint64_t>(raw) + 1))
      return nullptr;  // the context closes both when `flow` goes
    if (process != nullptr) {
      if (!flow->direct) {
        flow->sink = process->factory->open_flow_sink(fk, ReplyPath(inject, flow->context));
        process->factory->note_flow_destination(fk);
      }
      bump(process->stats->counters.flows);
    }
    flows.emplace(key, std::move(flow));
    // The next scan retires it in time (publish_scan_due).
    if (process == nullptr && !pending.contains(pid)) publish_scan_due();
    return raw;
  }

  void route(Flow& f, ByteSpan payload, std::int64_t received_ns) {
    auto& c = *f.context->counters;
    bump(shared->counters.game_packets);
    bump(c.packets);
    const auto process = processes.find(f.pid);
    if (!f.direct && f.sink && f.sink->route_flow_packet(payload)) {
      bump(c.overlay_packets);
      bump(c.overlay_bytes, payload.size());
      if (!f.overlay) {
        f.overlay = true;
        bump(c.overlay_flows);
      }
      if (process != processes.end()) sample(process->second, received_ns, false);
      return;
    }
    if (!f.direct && f.sink && !f.sink->flow_is_direct()) return;  // declined for now: dropped
    f.direct = true;
    if (::send(f.context->up, payload.data(), payload.size(), 0) < 0) {
      bump(c.reinject_errors);
      return;
    }
    bump(c.direct_packets);
    bump(c.direct_bytes, payload.size());
    if (process != processes.end()) sample(process->second, received_ns, true);
  }

  // A flow socket is readable: the game's later datagrams (down), or the server's answers to a flow that passes
  // through (up), which go back to the game as from the server.
  void on_flow_socket(std::uint64_t tag, FlowReader& reader) {
    const bool up = (tag & 1u) != 0;
    auto* f = reinterpret_cast<Flow*>(tag & ~std::uint64_t{1});
    if (f->retired) return;
    for (;;) {
      const std::size_t n = reader.read(up ? f->context->up : f->context->down, !up);
      for (std::size_t i = 0; i < n; ++i) {
        const ByteSpan datagram{reader.data(i), reader.size(i)};
        if (up) {
          (void)f->context->to_game(datagram);
        } else {
          bump(shared->counters.packets);
          route(*f, datagram, reader.received_ns(i));
        }
      }
      if (n < FlowReader::kSlots) return;
    }
  }

  void inject_loop() {
    NftInjector injector;
    run_injection_thread(*inject, injector);
  }
};

namespace {

// Opens the exec events and the games' cgroup; without either, processes are found from the owner table alone.
void watch_starting_games(NftTproxyDatapath::Core& core) {
  static std::atomic<bool> told{false};
  auto execs = platform::ExecEvents::open();
  if (!execs) {
    if (!told.exchange(true))
      log::info(kLogTarget, "games are found from their sockets only", {log::field("error", execs.error())});
    return;
  }
  auto games = GameCgroup::make(core.slot);
  if (!games) {
    if (!told.exchange(true))
      log::info(kLogTarget, "games are found from their sockets only", {log::field("error", games.error().message())});
    return;
  }
  core.execs = std::move(*execs);
  core.games = std::move(*games);
}

}  // namespace

std::expected<std::unique_ptr<NftTproxyDatapath>, InterceptError> start_nft_tproxy_datapath(
    const DatapathStartArgs& args, NftDatapathOptions options) {
  if (auto usable = nft_tproxy_available(); !usable) return std::unexpected(usable.error());
  auto core = std::make_shared<NftTproxyDatapath::Core>();
  core->args = args;
  core->options = std::move(options);
  auto listener = open_transparent_listener(nft::kOwnMark);
  if (!listener) return std::unexpected(listener.error());
  core->listener = *listener;
  // Loopback servers are answered only through the raw socket, so asking for them makes it a requirement.
  if (auto answer = open_answer_socket(nft::kOwnMark)) {
    core->answer = *answer;
    core->answer_socket = std::make_shared<const SharedFd>(*answer);
  } else if (core->options.include_loopback) {
    return std::unexpected(answer.error());
  }
  core->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  core->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  core->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  core->timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  core->refresh = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  core->hold_timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (core->epoll < 0 || core->stop < 0 || core->wake < 0 || core->timer < 0 || core->refresh < 0 ||
      core->hold_timer < 0)
    return std::unexpected(InterceptError::io(std::strerror(errno)));
  const auto ms = std::max<std::int64_t>(1, core->options.owner_interval.count());
  itimerspec every{};
  every.it_interval.tv_sec = ms / 1000;
  every.it_interval.tv_nsec = (ms % 1000) * 1'000'000;
  every.it_value = every.it_interval;
  if (::timerfd_settime(core->timer, 0, &every, nullptr) != 0 || !core->watch(core->stop, kStop) ||
      !core->watch(core->wake, kWake) || !core->watch(core->hold_timer, kHoldTimer) ||
      !core->watch(core->listener.fd, kListener))
    return std::unexpected(InterceptError::io(std::strerror(errno)));
  core->inject = std::make_shared<ReplyChannel>(kReplyChannelCapacity);
  core->inject->inject_directly(inject_now);
  core->inbox = std::make_shared<Inbox>(core->wake);
  core->shared = std::make_shared<DatapathShared>(MonoClock::now());

  auto slot = take_capture_slot();
  if (!slot) return std::unexpected(slot.error());
  core->slot = *slot;
  auto table = nft::CaptureTable::open(*slot);
  if (!table) {
    give_back_capture_slot(*slot);
    return std::unexpected(InterceptError::io(table.error()));
  }
  core->table = std::move(*table);
  if (core->options.watch_execs) {
    watch_starting_games(*core);
    // The cgroup's rule is in before any game can be moved into it (the first owner read may take long); a kernel
    // that refuses it leaves the ports' rule to work alone.
    if (core->games) core->sync_rules();
    if (core->games && !core->table_present) {
      log::info(kLogTarget, "games are found from their sockets only",
                {log::field("error", "the cgroup's rule was refused")});
      core->games.reset();
      core->execs.reset();
    }
  }

  std::unique_ptr<NftTproxyDatapath> dp(new NftTproxyDatapath());
  dp->stats_ = core->shared;
  dp->core_ = std::move(core);
  NftTproxyDatapath::Core* c = dp->core_.get();
  try {
    if (args.loop) {
      // The loop's passes hold the core: a wait the stop aborted may still be queued on the executor.
      dp->loop_ = ExecutorLoop::start(
          args.loop, c->epoll,
          [core = dp->core_] {
            const ReplyChannel::DrainingScope own_replies(*core->inject);
            return core->pass(0);
          },
          [c] { c->shared->running.store(false, std::memory_order_release); });
    } else {
      dp->datapath_ = start_named_thread("hvz-nft-dp", [c] {
        c->run();
        c->shared->running.store(false, std::memory_order_release);
      });
    }
    dp->injector_ = start_named_thread("hvz-nft-inject", [c] { c->inject_loop(); });
    if (auto* reader = c->options.owners.target<UdpOwnerReader>()) reader->set_scope(c->owner_scope());
    dp->owners_ = start_named_thread("hvz-nft-owners", [c] { c->owner_loop(); });
    if (c->execs) dp->execs_ = start_named_thread("hvz-nft-exec", [c] { c->exec_loop(); });
  } catch (const std::system_error& e) {
    return std::unexpected(InterceptError::io(e.what()));  // the destructor stops what did start
  }
  register_datapath(c->shared);
  log::info(kLogTarget, "nft datapath started",
            {log::field("slot", c->slot), log::field("listener_port", c->listener.port)});
  return dp;
}

NftTproxyDatapath::~NftTproxyDatapath() {
  stop();
}

void NftTproxyDatapath::stop() {
  if (stopped_.exchange(true) || !core_) return;
  stats_->running.store(false, std::memory_order_release);
  {
    std::lock_guard lock(core_->inbox->mu);
    core_->inbox->closed = true;
  }
  const std::uint64_t one = 1;
  (void)!::write(core_->stop, &one, sizeof one);
  if (loop_) loop_->stop();
  if (datapath_.joinable()) datapath_.join();
  if (owners_.joinable()) owners_.join();
  if (execs_.joinable()) execs_.join();
  core_->inject->close();
  if (injector_.joinable()) injector_.join();
  // Rules first: the games' datagrams go direct again before the sockets close.
  core_->table.reset();
  core_->flows.clear();
  core_->games.reset();
  core_->execs.reset();
  give_back_capture_slot(core_->slot);
}

bool NftTproxyDatapath::notify_process_exit(std::uint32_t pid) {
  return core_ && !stopped_.load() && core_->inbox->exited(pid);
}

bool NftTproxyDatapath::is_running() const {
  return (datapath_.joinable() || loop_) && stats_ && stats_->running.load(std::memory_order_acquire);
}

DatapathBackend nft_tproxy_datapath_backend(NftDatapathOptions options) {
  return DatapathBackend{
      kNftTproxyBackendName, [] { return nft_tproxy_available(); },
      [options](const DatapathStartArgs& args) -> std::expected<std::unique_ptr<Datapath>, InterceptError> {
        auto dp = start_nft_tproxy_datapath(args, options);
        if (!dp) return std::unexpected(dp.error());
        return std::unique_ptr<Datapath>(std::move(*dp));
      }};
}

}  // namespace tervik::intercept
