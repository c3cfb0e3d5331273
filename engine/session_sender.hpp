#pragma once
// Where the capture hands the session its game datagrams. The thread that hands one over seals it with the
// sender's own cipher and sends it on the path's UDP socket itself, so a datagram on its way to the relay wakes
// no other thread. When the loop has not lent its sockets (a fallback stream carries the session, a path is
// being moved, the session stops) or the socket would block, the datagram is queued for the loop instead,
// which sends it as before.
//
// The loop lends its sockets by their descriptors and takes them back before it closes or replaces one:
// take_back() waits for a send already under way to finish, so no descriptor is written to after it was
// closed. One send at a time goes the direct way; one that finds another under way is queued. Frame counters
// come from one atomic counter shared with the loop's own frames (pings, keepalives, Close), so each is used
// once.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "crypto/tunnel_crypto.hpp"
#include "engine/datagram_channel.hpp"
#include "engine/session_block.hpp"

namespace tervik::engine {

/// The inner fields of a game datagram's Data frame on `path`; `duplicate`: the same frame also goes on the other
/// path.
[[nodiscard]] crypto::InnerFields game_data_fields(std::uint16_t path, bool duplicate, bool game_addr_unknown) noexcept;
/// Counts a game datagram of `len` bytes sealed into `frame_len` bytes: sent on at least one path, or an error.
void count_game_datagram(SessionStats& st, bool has_mp, bool sent, std::size_t frame_len, std::size_t len) noexcept;

class SessionSender {
 public:
  /// `cipher`: a second keying of the session's send key, for the handing threads; none: every datagram is
  /// queued for the loop.
  SessionSender(std::shared_ptr<DatagramChannel> queue, std::shared_ptr<DatagramPool> pool,
                std::shared_ptr<SessionBlock> block, std::optional<crypto::PacketCipher> cipher,
                std::uint64_t connection_id, std::uint8_t key_epoch, std::uint64_t first_counter,
                bool game_addr_unknown, const Clock* clock);
  SessionSender(const SessionSender&) = delete;
  SessionSender& operator=(const SessionSender&) = delete;

  /// From any thread: sends `datagram` to the relay now when the loop lends its sockets, otherwise queues a
  /// copy for the loop. False when it was dropped (the queue is full or closed).
  bool send(ByteSpan datagram);

  /// The frame counter for the next frame sealed anywhere in the session.
  [[nodiscard]] std::uint64_t next_counter() noexcept { return counter_.fetch_add(1, std::memory_order_relaxed); }
  /// When a game datagram was last sent the direct way (the loop's keepalive rule counts it as traffic).
  [[nodiscard]] MonoTime last_direct_send() const noexcept {
    return MonoTime(MonoTime::duration(last_sent_.load(std::memory_order_relaxed)));
  }

  // The loop's side, on its strand.
  /// Lends the paths' descriptors (-1: no socket on that path). Only after take_back().
  void lend(std::array<int, 2> fds) noexcept;
  /// Ends the loan; returns once no handing thread uses a lent descriptor any more.
  void take_back() noexcept;
  /// Seals from now on with `cipher`, a keying of the session's new send key. Only after take_back().
  void rekey(crypto::PacketCipher cipher) noexcept {
    if (cipher_) *cipher_ = std::move(cipher);  // engaged stays engaged: a handing thread may test it meanwhile
  }
  /// Whether the sockets are lent.
  [[nodiscard]] bool lent() const noexcept { return lent_.load(std::memory_order_seq_cst); }

 private:
  enum class Direct : std::uint8_t { Sent, Failed, NotTaken };
  Direct send_direct(ByteSpan datagram);
  bool send_on(int fd, std::uint16_t path, ByteSpan frame, bool& would_block);

  std::shared_ptr<DatagramChannel> queue_;
  std::shared_ptr<DatagramPool> pool_;
  std::shared_ptr<SessionBlock> block_;
  std::optional<crypto::PacketCipher> cipher_;
  const std::uint64_t connection_id_;
  const std::uint8_t key_epoch_;
  const bool game_addr_unknown_;
  const bool has_mp_;
  const Clock* clock_;
  std::atomic<std::uint64_t> counter_{0};
  std::atomic<MonoTime::rep> last_sent_{0};
  // The loan: the loop clears lent_ and then waits for busy_ to clear; a handing thread sets busy_ and then
  // looks at lent_. Both in sequentially consistent order, so one of the two always sees the other.
  std::atomic<bool> lent_{false};
  std::atomic<bool> busy_{false};
  std::array<int, 2> fds_{-1, -1};  // written by the loop only while not lent
  Bytes seal_buf_;                  // used by the one thread that holds busy_
};

}  // namespace tervik::engine
