#pragma once
// Liveness probes of relay paths: the outstanding-probe table, matching replies, and the loss judgement over paths.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"
#include "quic/quic_error.hpp"
#include "quic/relay_session.hpp"
#include "quic/session_datagram.hpp"

namespace tervik::quic {

struct ProbeKey {
  std::uint32_t probe_tag = 0;
  std::uint32_t sequence = 0;
  /// Tag in the low 32 bits, sequence in the high 32 bits.
  [[nodiscard]] std::uint64_t packed() const noexcept {
    return std::uint64_t{probe_tag} | (std::uint64_t{sequence} << 32);
  }
  friend bool operator==(const ProbeKey&, const ProbeKey&) = default;
};

struct ProbeResult {
  std::chrono::nanoseconds rtt{0};
  std::uint32_t probe_tag = 0;
  std::uint32_t sequence = 0;
  std::uint32_t relay_rx_to_tx_us = 0;
  std::uint32_t egress_rtt_us = 0;
  std::uint8_t flag = 0;  // as recorded when the probe was sent
  std::uint8_t reply_status = 0;
  friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

/// Probes sent and not yet answered or expired; shared by the paths whose probes are matched together.
class OutstandingProbes {
 public:
  static constexpr std::size_t kCapacity = 4096;
  OutstandingProbes() { entries_.reserve(kCapacity); }

  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    MonoTime sent;
    std::uint8_t flag;
  };
  friend std::expected<bool, QuicError> send_liveness_probe(OutstandingProbes&, RelaySession&, std::uint32_t,
                                                            std::uint32_t, std::uint8_t, std::uint16_t, MonoTime);
  friend std::vector<ProbeKey> expire_outstanding_probes(OutstandingProbes&, MonoTime);
  friend std::optional<ProbeResult> match_probe_reply(OutstandingProbes&, const SessionDatagram&, MonoTime);

  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, Entry> entries_;
};

/// Sends a Probe and records it at `now`, under the table's lock so a fast reply always finds its entry.
/// Gives true when sent and recorded, false when the send buffer refused it (nothing recorded).
/// Errors: "too many outstanding probes" (4096 outstanding; nothing sent), a send error of the connection.
/// `flag` must be 0 or 1.
[[nodiscard]] std::expected<bool, QuicError> send_liveness_probe(OutstandingProbes& table, RelaySession& session,
                                                                 std::uint32_t probe_tag, std::uint32_t sequence,
                                                                 std::uint8_t flag, std::uint16_t selector,
                                                                 MonoTime now);

/// Removes and gives the keys of probes sent strictly before `cutoff`.
[[nodiscard]] std::vector<ProbeKey> expire_outstanding_probes(OutstandingProbes& table, MonoTime cutoff);

/// Matches a received ProbeReply to its probe and removes the entry. Nothing for other messages and for late,
/// duplicate or foreign replies. The round trip is zero when `received` is not after the send.
[[nodiscard]] std::optional<ProbeResult> match_probe_reply(OutstandingProbes& table, const SessionDatagram& message,
                                                           MonoTime received);

enum class LivenessState : std::uint8_t { Fresh = 0, Suspect = 1, Lost = 2 };

struct PathSlot {
  MonoTime last_reception;
  LivenessState state = LivenessState::Fresh;
  std::uint8_t role_code = 0;  // 2 marks a standby or explore path, judged on longer intervals
};

struct PathLossVerdict {
  enum class Kind : std::uint8_t { AllLost, Isolated };
  Kind kind = Kind::Isolated;
  std::vector<std::size_t> isolated;  // slot indexes in slot order, for Isolated
  friend bool operator==(const PathLossVerdict&, const PathLossVerdict&) = default;
};

/// Judges whether the normal paths were lost together or paths were lost on their own.
[[nodiscard]] PathLossVerdict scan_probe_slots(std::span<const PathSlot> slots);

}  // namespace tervik::quic
