#include "intercept/game_capture.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "intercept/divert_handle.hpp"
#include "intercept/interception_backend.hpp"
#include "intercept/ipv4_udp.hpp"
#include "intercept/log_target.hpp"

namespace tervik::intercept {

namespace {

constexpr const char* kNotFound = "WinDivert.dll not found. Please ensure WinDivert is installed.";

struct GameFlow {
  std::uint32_t src_addr;
  std::uint32_t if_idx;
  std::uint32_t sub_if_idx;
  std::uint16_t src_port;
};

class GameCapture final : public GameCaptureGuard {
 public:
  GameCapture(std::shared_ptr<const platform::DivertLibrary> lib, platform::DivertRawHandle handle,
              std::optional<Ipv4Endpoint> fixed, std::shared_ptr<GameDatagramChannel> outbound,
              std::shared_ptr<GameDatagramChannel> replies)
      : lib_(std::move(lib)),
        handle_(handle),
        fixed_(fixed),
        outbound_(std::move(outbound)),
        replies_(std::move(replies)) {}

  void start() {
    receiver_ = start_named_thread("hvz-game-recv", [this] { receive_loop(); });
    replier_ = start_named_thread("hvz-game-reply", [this] { reply_loop(); });
  }

  ~GameCapture() override {
    running_.store(false, std::memory_order_release);
    // Shut the handle down first so the blocked receive returns, and join both threads before the handle goes.
    (void)lib_->shutdown(handle_, platform::DivertShutdownHow::Both);
    replies_->close();
    if (receiver_.joinable()) receiver_.join();
    if (replier_.joinable()) replier_.join();
    (void)lib_->close(handle_);
  }

 private:
  void pass_through(std::uint8_t* packet, std::uint32_t len, const platform::DivertAddress& addr) {
    std::uint32_t sent = 0;
    (void)lib_->send(handle_, packet, len, &sent, &addr);
  }

  void receive_loop() {
    Bytes buffer(65'536);
    Bytes datagram;
    while (running_.load(std::memory_order_acquire)) {
      platform::DivertAddress addr;
      std::uint32_t len = 0;
      if (!lib_->recv(handle_, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &len, &addr)) return;
      const auto parsed = parse_ipv4_udp(ByteSpan(buffer.data(), len), 0);
      if (!parsed) continue;  // malformed: dropped
      const auto& e = parsed->endpoints;
      const std::uint64_t dst = (std::uint64_t{load_be32(e.dst_addr.data())} << 16) | e.dst_port;
      const GameFlow flow{load_be32(e.src_addr.data()), addr.if_idx, addr.sub_if_idx, e.src_port};
      bool forward = false;
      {
        std::lock_guard lock(flows_mu_);
        const auto it = flows_.find(dst);
        if (it != flows_.end()) {
          forward = it->second.src_port == flow.src_port && it->second.src_addr == flow.src_addr &&
                    it->second.if_idx == flow.if_idx && it->second.sub_if_idx == flow.sub_if_idx;
        } else if (flows_.size() <= kMaxGameFlows - 1) {
          flows_.emplace(dst, flow);
          forward = true;
        }
      }
      if (!forward) {
        pass_through(buffer.data(), len, addr);
        continue;
      }
      datagram.clear();
      if (!fixed_) {
        datagram.insert(datagram.end(), e.dst_addr.begin(), e.dst_addr.end());
        datagram.push_back(static_cast<std::uint8_t>(e.dst_port >> 8));
        datagram.push_back(static_cast<std::uint8_t>(e.dst_port));
      }
      const ByteSpan payload = ByteSpan(buffer.data(), len).subspan(parsed->payload_offset, parsed->payload_length);
      datagram.insert(datagram.end(), payload.begin(), payload.end());
      if (outbound_->try_send(datagram) != platform::SendResult::Sent)
        log::warn(kLogTarget, "outbound channel full or closed",
                  {log::field("src_port", e.src_port), log::field("dst_port", e.dst_port)});
    }
  }

  void reply_loop() {
    Bytes datagram;
    Bytes packet(65'535);
    while (replies_->receive(datagram)) {
      Ipv4Endpoint server;
      ByteSpan payload(datagram);
      if (fixed_) {
        server = *fixed_;
      } else {
        if (datagram.size() < kEndpointPrefix) continue;
        std::copy_n(datagram.begin(), 4, server.addr.begin());
        server.port = load_be16(datagram.data() + 4);
        payload = payload.subspan(kEndpointPrefix);
      }
      std::optional<GameFlow> flow;
      {
        std::lock_guard lock(flows_mu_);
        const auto it = flows_.find((std::uint64_t{load_be32(server.addr.data())} << 16) | server.port);
        if (it != flows_.end()) flow = it->second;
      }
      if (!flow || payload.size() >= 65'508) continue;
      EndpointRecord record{};
      store_be32(record.src_addr.data(), flow->src_addr);
      record.src_port = flow->src_port;
      record.dst_addr = server.addr;
      record.dst_port = server.port;
      const auto n = build_ipv4_udp(record, payload, packet);
      if (!n) continue;
      store_be16(packet.data() + 6, 0x4000);  // don't fragment
      store_be16(packet.data() + 26, 0);
      platform::DivertAddress addr;
      addr.layer = static_cast<std::uint8_t>(platform::DivertLayer::Network);
      addr.if_idx = flow->if_idx;
      addr.sub_if_idx = flow->sub_if_idx;
      if (lib_->calc_checksums) {
        (void)lib_->calc_checksums(packet.data(), static_cast<std::uint32_t>(*n), &addr, 0);
      } else {
        store_be16(packet.data() + 10, 0);
        store_be16(packet.data() + 10, ipv4_header_checksum(ByteSpan(packet.data(), 20)));
      }
      std::uint32_t sent = 0;
      (void)lib_->send(handle_, packet.data(), static_cast<std::uint32_t>(*n), &sent, &addr);
    }
  }

  std::shared_ptr<const platform::DivertLibrary> lib_;
  platform::DivertRawHandle handle_;
  std::optional<Ipv4Endpoint> fixed_;
  std::shared_ptr<GameDatagramChannel> outbound_;
  std::shared_ptr<GameDatagramChannel> replies_;
  std::atomic<bool> running_{true};
  std::mutex flows_mu_;
  std::map<std::uint64_t, GameFlow> flows_;
  std::thread receiver_, replier_;
};

}  // namespace

std::optional<std::filesystem::path> program_directory() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::vector<std::filesystem::path> divert_library_candidates(const DivertLibraryLocations& where) {
  std::vector<std::filesystem::path> out;
  if (where.program_dir && where.program_dir->is_absolute()) out.push_back(*where.program_dir / "WinDivert.dll");
  if (where.install_path.is_absolute()) out.push_back(where.install_path);
  return out;
}

std::expected<StartedGameCapture, InterceptError> start_windivert_game_capture(
    std::uint32_t pid, const GameServerAddress& server, std::optional<std::uint16_t> local_port,
    std::shared_ptr<GameDatagramChannel> outbound, std::span<const std::uint16_t> excluded_ports,
    const GameCaptureOptions& options) {
  std::shared_ptr<const platform::DivertLibrary> lib;
  for (const auto& path : divert_library_candidates(options.library)) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    if (auto loaded = platform::load_divert_library(path)) {
      lib = std::move(*loaded);
      log::info(kLogTarget, "WinDivert.dll loaded successfully", {log::field("path", path.string())});
      break;
    }
  }
  if (!lib) return std::unexpected(InterceptError::io(kNotFound));
  if (!lib->open || !lib->recv || !lib->send || !lib->shutdown || !lib->close || !lib->calc_checksums)
    return std::unexpected(InterceptError::io("WinDivert.dll missing required export symbols"));

  auto owned = owned_udp_ports(pid, options.owner_table);
  if (!owned) return std::unexpected(InterceptError::io(owned.error()));
  std::vector<std::uint16_t> eligible;
  for (const auto p : *owned) {
    if (std::find(excluded_ports.begin(), excluded_ports.end(), p) != excluded_ports.end()) continue;
    if (local_port && p != *local_port) continue;
    eligible.push_back(p);
  }

  std::optional<Ipv4Endpoint> fixed;
  if (const auto* v4 = std::get_if<Ipv4Endpoint>(&server)) {
    if (load_be32(v4->addr.data()) != 0 && v4->port != 0) fixed = *v4;
  } else if (std::holds_alternative<Ipv6Endpoint>(server)) {
    return std::unexpected(InterceptError::io("IPv6 game flow is unsupported"));
  }

  std::optional<FixedDestination> dest;
  if (fixed) dest = FixedDestination{fixed->addr, fixed->port};
  const auto filter = build_capture_filter(eligible, dest);
  if (!filter) return std::unexpected(InterceptError::io("game has no exclusively owned eligible UDP port"));

  const platform::DivertRawHandle handle = lib->open(filter->c_str(), platform::DivertLayer::Network, 0, 0);
  if (platform::divert_open_failed(handle))
    return std::unexpected(InterceptError::io(DivertError::os(platform::divert_last_error()).message()));
  log::info(kLogTarget, "WinDivert handle successfully opened in kernel", {log::field("filter", *filter)});

  auto replies = std::make_shared<GameDatagramChannel>(kGameReplyChannelCapacity);
  auto capture = std::make_unique<GameCapture>(std::move(lib), handle, fixed, std::move(outbound), replies);
  try {
    capture->start();
  } catch (const std::system_error& e) {
    return std::unexpected(InterceptError::io(e.what()));  // the guard's drop stops what did start
  }
  return StartedGameCapture{std::move(capture), std::move(replies)};
}

std::expected<StartedGameCapture, InterceptError> WinDivertBackend::start_game_capture_op(
    std::uint32_t pid, const GameServerAddress& server, std::optional<std::uint16_t> local_port,
    std::shared_ptr<GameDatagramChannel> outbound, std::span<const std::uint16_t> excluded_ports) {
  return start_windivert_game_capture(pid, server, local_port, std::move(outbound), excluded_ports);
}

}  // namespace tervik::intercept
