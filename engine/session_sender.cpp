#include "engine/session_sender.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "multipath/state.hpp"

namespace tervik::engine {

namespace {
// Larger datagrams (jumbo game datagrams) are rare; the loop seals them in its own full-size buffer.
constexpr std::size_t kDirectMax = kSessionPoolBufferSize;
}  // namespace

crypto::InnerFields game_data_fields(std::uint16_t path, bool duplicate, bool game_addr_unknown) noexcept {
  crypto::InnerFields inner;
  inner.kind = static_cast<std::uint8_t>(crypto::TunnelFrameKind::Data);
  inner.path_id = path;
  inner.path_flags = static_cast<std::uint8_t>((game_addr_unknown ? 1u : 0u) << 3 | (duplicate ? 1u : 0u));
  return inner;
}

void count_game_datagram(SessionStats& st, bool has_mp, bool sent, std::size_t frame_len, std::size_t len) noexcept {
  if (has_mp) bump(st.pending_logical_bytes, frame_len);
  if (sent) {
    bump(st.tx_packets);
    bump(st.tx_bytes, len);
  } else {
    bump(st.tx_errors);
  }
}

SessionSender::SessionSender(std::shared_ptr<DatagramChannel> queue, std::shared_ptr<DatagramPool> pool,
                             std::shared_ptr<SessionBlock> block, std::optional<crypto::PacketCipher> cipher,
                             std::uint64_t connection_id, std::uint8_t key_epoch, std::uint64_t first_counter,
                             bool game_addr_unknown, const Clock* clock)
    : queue_(std::move(queue)),
      pool_(std::move(pool)),
      block_(std::move(block)),
      cipher_(std::move(cipher)),
      connection_id_(connection_id),
      key_epoch_(key_epoch),
      game_addr_unknown_(game_addr_unknown),
      has_mp_(block_->stats.with_multipath([](multipath::MultipathState&) {})),
      clock_(clock),
      counter_(first_counter) {
  if (cipher_) seal_buf_.assign(kDirectMax + crypto::wire::kOverhead, 0);
}

bool SessionSender::send(ByteSpan datagram) {
  if (cipher_ && datagram.size() <= kDirectMax && !busy_.exchange(true, std::memory_order_seq_cst)) {
    Direct d = Direct::NotTaken;
    if (lent_.load(std::memory_order_seq_cst)) d = send_direct(datagram);
    busy_.store(false, std::memory_order_release);
    if (d != Direct::NotTaken) return d == Direct::Sent;
  }
  return queue_->try_send(boost::system::error_code{},
                          pool_ ? pool_->copy_of(datagram) : PooledDatagram(Bytes(datagram.begin(), datagram.end())));
}

void SessionSender::lend(std::array<int, 2> fds) noexcept {
  fds_ = fds;
  lent_.store(fds[0] >= 0 || fds[1] >= 0, std::memory_order_seq_cst);
}

void SessionSender::take_back() noexcept {
  lent_.store(false, std::memory_order_seq_cst);
  // A send under way is one seal and one non-blocking system call.
  while (busy_.load(std::memory_order_seq_cst)) std::this_thread::yield();
  fds_ = {-1, -1};
}

bool SessionSender::send_on(int fd, std::uint16_t path, ByteSpan frame, bool& would_block) {
  auto& st = block_->stats;
  const ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) {
    bump(st.tx_wire_bytes, static_cast<std::uint64_t>(n));
    if (has_mp_) {
      bump(st.pending_paths[path].tx_frames);
      bump(st.pending_paths[path].tx_bytes, static_cast<std::uint64_t>(n));
    }
    return true;
  }
  would_block = errno == EAGAIN || errno == EWOULDBLOCK;
  if (!would_block) {
    if (has_mp_) {
      bump(st.pending_paths[path].tx_errors);
    } else {
      bump(st.tx_errors);
    }
  }
  return false;
}

SessionSender::Direct SessionSender::send_direct(ByteSpan datagram) {
  auto& st = block_->stats;
  const multipath::MultipathDecision decision = has_mp_ ? st.multipath_decision() : 0;
  const std::uint16_t active = multipath::decision_active(decision);
  const bool dup = multipath::decision_duplicate(decision);
  const int fd = active < 2 ? fds_[active] : -1;
  if (fd < 0) return Direct::NotTaken;  // the loop knows what to do with a path that has no socket
  const crypto::TunnelHeader header{connection_id_, key_epoch_, next_counter()};
  auto sealed =
      crypto::seal_tunnel_frame_into(header, game_data_fields(active, dup, game_addr_unknown_), datagram, *cipher_,
                                     MutableByteSpan(seal_buf_.data(), datagram.size() + crypto::wire::kOverhead));
  if (!sealed) {
    bump(st.tx_errors);
    return Direct::Failed;
  }
  const ByteSpan frame(seal_buf_.data(), *sealed);
  bool would_block = false;
  bool any = send_on(fd, active, frame, would_block);
  // A full socket buffer: the loop waits until it drains. The counter skipped here is never used again.
  if (would_block) return Direct::NotTaken;
  if (dup) {
    const int other_fd = fds_[multipath::decision_other(decision)];
    bool ignored = false;
    if (other_fd >= 0 && send_on(other_fd, multipath::decision_other(decision), frame, ignored)) {
      bump(st.tx_redundant_copies);
      any = true;
    }
  }
  count_game_datagram(st, has_mp_, any, frame.size(), datagram.size());
  if (!any) return Direct::Failed;
  last_sent_.store(clock_->mono_now().time_since_epoch().count(), std::memory_order_relaxed);
  return Direct::Sent;
}

}  // namespace tervik::engine
