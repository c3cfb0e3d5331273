#include "intercept/nft/nft_tproxy_backend.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "common/log.hpp"
#include "intercept/log_target.hpp"
#include "intercept/nft/capture_cgroup.hpp"
#include "intercept/nft/capture_slots.hpp"
#include "intercept/nft/nft_rules.hpp"
#include "intercept/nft/policy_route.hpp"
#include "intercept/nft/tproxy_capture.hpp"
#include "platform/udp_owner_table.hpp"

namespace tervik::intercept {

namespace fs = std::filesystem;

namespace {

bool has_net_admin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Everything one capture put on the machine, removed in reverse order when the session drops it.
class NftCaptureGuard final : public GameCaptureGuard {
 public:
  NftCaptureGuard(std::uint32_t slot, std::uint32_t pid) : slot_(slot), pid_(pid) {}

  void on_hold_lost(std::function<void(const std::string&)> listener) override {
    std::unique_lock lock(mu_);
    if (!lost_) {
      listener_ = std::move(listener);
      return;
    }
    const std::string why = *lost_;
    lock.unlock();
    listener(why);
  }
  bool hand_directly(std::shared_ptr<GameDatagramHandler> handler) override {
    return capture_ && capture_->hand_directly(std::move(handler));
  }
  [[nodiscard]] bool injects_directly() const noexcept override { return capture_ != nullptr; }
  bool inject_reply(ByteSpan reply) override { return capture_ && capture_->inject(reply); }
  // On the watch's thread.
  void hold_lost(const std::string& why) {
    log::warn(kLogTarget, "capture cgroup lost: sockets the game opens from now on leave directly",
              {log::field("pid", pid_), log::field("slot", slot_), log::field("reason", why)});
    std::unique_lock lock(mu_);
    lost_ = why;
    auto listener = std::move(listener_);
    lock.unlock();
    if (listener) listener(why);
  }
  ~NftCaptureGuard() override {
    // Rules first, so the game's datagrams go direct again before the listener disappears.
    table_.reset();
    watch_.reset();  // before the game leaves its leaf, which the watch would take for a loss
    cgroup_.reset();
    capture_.reset();
    give_back_capture_slot(slot_);
    if (count_) count_->fetch_sub(1);
    log::info(kLogTarget, "nft capture stopped", {log::field("pid", pid_), log::field("slot", slot_)});
  }

  std::uint32_t slot_;
  std::uint32_t pid_;
  std::unique_ptr<TproxyCapture> capture_;
  std::unique_ptr<CaptureCgroup> cgroup_;
  std::unique_ptr<CgroupWatch> watch_;
  std::unique_ptr<nft::CaptureTable> table_;
  std::shared_ptr<std::atomic<std::size_t>> count_;
  std::mutex mu_;
  std::optional<std::string> lost_;
  std::function<void(const std::string&)> listener_;
};

// The output chain never sees datagrams that stay on the machine's loopback: a session naming such a server would
// run and carry nothing.
std::expected<void, InterceptError> refuse_loopback_server(const GameServerAddress& server, bool include_loopback) {
  if (const auto* v4 = std::get_if<Ipv4Endpoint>(&server); v4 && v4->addr[0] == 127 && !include_loopback) {
    return std::unexpected(InterceptError::io(
        fmt::format("game_addr {}.{}.{}.{}:{} is a loopback address, which the Linux capture never sees", v4->addr[0],
                    v4->addr[1], v4->addr[2], v4->addr[3], v4->port)));
  }
  if (const auto* v6 = std::get_if<Ipv6Endpoint>(&server)) {
    constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (v6->addr == kLoopback6)
      return std::unexpected(InterceptError::io(
          fmt::format("game_addr [::1]:{} is a loopback address, which the Linux capture never sees", v6->port)));
  }
  return {};
}

}  // namespace

std::expected<void, InterceptError> nft_tproxy_available() {
  if (!has_net_admin())
    return std::unexpected(InterceptError::insufficient_capabilities("CAP_NET_ADMIN", "CAP_NET_ADMIN"));
  if (!cgroup2_mount())
    return std::unexpected(InterceptError::cgroup(static_cast<std::uint32_t>(::getpid()), "cgroup v2 is not mounted"));
  if (auto r = nft::run_nft("list tables inet"); !r) return std::unexpected(InterceptError::io(r.error()));
  return {};
}

std::expected<StaleCaptureState, std::string> remove_stale_capture_state(std::string_view cgroup_folder) {
  StaleCaptureState out;
  auto tables = nft::remove_capture_tables();
  if (!tables) return std::unexpected(tables.error());
  out.tables = tables->removed;
  out.live_tables = tables->live;
  // The rule and route serve every table of ours in this namespace: they stay while a live one does.
  if (tables->live == 0) {
    auto routes = remove_policy_route(nft::capture_policy_route());
    if (!routes) return std::unexpected(routes.error());
    out.routes = *routes;
  }
  auto groups = remove_capture_cgroups(cgroup_folder);
  if (!groups) return std::unexpected(groups.error());
  out.cgroups = *groups;
  return out;
}

std::expected<std::vector<std::uint16_t>, InterceptError> process_udp_ports(std::uint32_t pid) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  std::vector<std::uint64_t> inodes;
  fs::directory_iterator fds(proc / "fd", ec);
  if (ec) return std::unexpected(InterceptError::process_not_found(pid));
  for (const auto& fd : fds) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(fd.path(), link_ec).string();
    constexpr std::string_view kPrefix = "socket:[";
    if (link_ec || !target.starts_with(kPrefix) || target.back() != ']') continue;
    std::uint64_t inode = 0;
    if (std::from_chars(target.data() + kPrefix.size(), target.data() + target.size() - 1, inode).ec == std::errc{})
      inodes.push_back(inode);
  }
  std::vector<std::uint16_t> ports;
  for (const auto& line : platform::parse_proc_net_udp(read_text(proc / "net" / "udp"))) {
    if (line.local_port != 0 && std::find(inodes.begin(), inodes.end(), line.inode) != inodes.end())
      ports.push_back(line.local_port);
  }
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

CaptureRulesText capture_rules_text() {
  CaptureRulesText out;
  auto tables = nft::list_capture_tables();
  out.nft_rules = tables ? *tables : tables.error();
  auto rules = list_policy_rules(nft::kRulePriority);
  out.ip_rules = rules ? *rules : rules.error();
  return out;
}

NftTproxyBackend::NftTproxyBackend(std::uint32_t own_pid, NftTproxyOptions options)
    : own_pid_(own_pid), options_(std::move(options)) {}

NftTproxyBackend::~NftTproxyBackend() = default;

std::expected<void, InterceptError> NftTproxyBackend::attach_pid(std::uint32_t pid) {
  pids_.insert(pid);
  return {};
}

std::expected<void, InterceptError> NftTproxyBackend::detach_pid(std::uint32_t pid) {
  pids_.erase(pid);
  return {};
}

void NftTproxyBackend::add_capture_port(std::uint16_t port) {
  ports_.insert(port);
}

std::size_t NftTproxyBackend::capture_count() const {
  return captures_->load();
}

std::expected<StartedGameCapture, InterceptError> NftTproxyBackend::start_game_capture_op(
    std::uint32_t pid, const GameServerAddress& server, std::optional<std::uint16_t> local_port,
    std::shared_ptr<GameDatagramChannel> outbound, std::span<const std::uint16_t> excluded_ports) {
  if (auto usable = nft_tproxy_available(); !usable) return std::unexpected(usable.error());
  if (auto refused = refuse_loopback_server(server, options_.include_loopback); !refused)
    return std::unexpected(refused.error());
  std::optional<Ipv4Endpoint> fixed;
  if (const auto* v4 = std::get_if<Ipv4Endpoint>(&server)) {
    if (load_be32(v4->addr.data()) != 0 && v4->port != 0) fixed = *v4;
  } else if (std::holds_alternative<Ipv6Endpoint>(server)) {
    return std::unexpected(InterceptError::io("IPv6 game flow is unsupported"));
  }
  auto held = process_udp_ports(pid);
  if (!held) return std::unexpected(held.error());
  std::vector<std::uint16_t> ports;
  for (const auto p : *held) {
    if (std::find(excluded_ports.begin(), excluded_ports.end(), p) != excluded_ports.end()) continue;
    if (ports_.contains(p)) continue;  // a tunnel socket of ours
    if (local_port && p != *local_port) continue;
    ports.push_back(p);
  }
  const bool cgroup_wanted = options_.use_cgroup && !local_port && pid != own_pid_;
  if (ports.empty() && !cgroup_wanted)
    return std::unexpected(InterceptError::io("game has no exclusively owned eligible UDP port"));

  auto slot = take_capture_slot();
  if (!slot) return std::unexpected(slot.error());
  auto guard = std::make_unique<NftCaptureGuard>(*slot, pid);  // from here every exit undoes itself

  auto replies = std::make_shared<GameDatagramChannel>(kGameReplyChannelCapacity);
  auto capture = TproxyCapture::open(fixed, std::move(outbound), replies, nft::kOwnMark);
  if (!capture) return std::unexpected(capture.error());
  guard->capture_ = std::move(*capture);

  nft::CaptureRuleSpec spec;
  spec.slot = *slot;
  spec.listener_port = guard->capture_->listener_port();
  spec.source_ports = ports;
  spec.destination = fixed;
  spec.include_loopback = options_.include_loopback;
  if (cgroup_wanted) {
    auto group = CaptureCgroup::place(pid, *slot, options_.cgroup_folder);
    if (!group) {
      if (ports.empty()) return std::unexpected(group.error());
      log::warn(kLogTarget, "game left in its cgroup; only its current sockets are captured",
                {log::field("pid", pid), log::field("error", group.error().message())});
    } else {
      spec.cgroup = (*group)->match();
      guard->cgroup_ = std::move(*group);
      // The guard outlives its watch: the destructor stops the watch first.
      auto watch =
          CgroupWatch::start(*guard->cgroup_, [g = guard.get()](const std::string& why) { g->hold_lost(why); });
      if (!watch) return std::unexpected(watch.error());
      guard->watch_ = std::move(*watch);
    }
  }
  if (auto r = guard->capture_->start(options_.loop); !r) return std::unexpected(r.error());
  auto table = nft::CaptureTable::open(*slot);
  if (!table) return std::unexpected(InterceptError::io(table.error()));
  guard->table_ = std::move(*table);
  if (auto r = guard->table_->install(spec); !r) return std::unexpected(InterceptError::io(r.error()));
  guard->count_ = captures_;
  captures_->fetch_add(1);
  log::info(kLogTarget, "nft capture started",
            {log::field("pid", pid), log::field("slot", *slot), log::field("ports", ports.size()),
             log::field("cgroup", spec.cgroup ? spec.cgroup->nft_path : std::string("none"))});
  return StartedGameCapture{std::move(guard), std::move(replies)};
}

}  // namespace tervik::intercept
