#pragma once
// Owning layer over the divert engine: every handle has one owner, every engine or system failure becomes one
// error type with fixed texts, and the batch receive is overlapped, its buffers boxed so they stay put while the
// engine writes into them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "platform/divert_address.hpp"
#include "platform/sim_divert.hpp"

namespace tervik::intercept {

using platform::DivertAddress;

enum class OpenErrorKind : std::uint8_t {
  DriverFileMissing,
  NotElevated,
  BadArguments,
  BadDriverSignature,
  DriverVersionMismatch,
  DriverNotInstalled,
  DriverRefused,
  FilteringEngineOff,
};
enum class RecvErrorKind : std::uint8_t { BufferTooSmall, QueueDrained };
enum class SendErrorKind : std::uint8_t { BatchTooLarge, SendClosed, Unreachable };

class DivertError {
 public:
  enum class Kind : std::uint8_t { Open, Recv, Send, FilterNul, Os };

  [[nodiscard]] static DivertError open(OpenErrorKind k) { return DivertError(Kind::Open, static_cast<int>(k)); }
  [[nodiscard]] static DivertError recv(RecvErrorKind k) { return DivertError(Kind::Recv, static_cast<int>(k)); }
  [[nodiscard]] static DivertError send(SendErrorKind k) { return DivertError(Kind::Send, static_cast<int>(k)); }
  [[nodiscard]] static DivertError filter_nul(std::size_t position) {
    DivertError e(Kind::FilterNul, 0);
    e.position_ = position;
    return e;
  }
  /// A system failure; a Win32 code above 0 is kept as its HRESULT (FACILITY_WIN32, low 16 bits).
  [[nodiscard]] static DivertError os(std::uint32_t win32_code);
  /// The error after a failed open, from the thread's last error.
  [[nodiscard]] static DivertError from_open_failure(std::uint32_t win32_code);
  [[nodiscard]] static DivertError from_recv_failure(std::uint32_t win32_code);
  [[nodiscard]] static DivertError from_send_failure(std::uint32_t win32_code);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] OpenErrorKind open_kind() const noexcept { return static_cast<OpenErrorKind>(sub_); }
  [[nodiscard]] RecvErrorKind recv_kind() const noexcept { return static_cast<RecvErrorKind>(sub_); }
  [[nodiscard]] SendErrorKind send_kind() const noexcept { return static_cast<SendErrorKind>(sub_); }
  [[nodiscard]] std::int32_t hresult() const noexcept { return hresult_; }
  [[nodiscard]] bool is_queue_drained() const noexcept {
    return kind_ == Kind::Recv && recv_kind() == RecvErrorKind::QueueDrained;
  }
  /// The display text ("Running without elevated access rights", ...).
  [[nodiscard]] std::string message() const;
  friend bool operator==(const DivertError&, const DivertError&) = default;

 private:
  DivertError(Kind k, int sub) : kind_(k), sub_(sub) {}
  Kind kind_;
  int sub_ = 0;
  std::size_t position_ = 0;
  std::int32_t hresult_ = 0;
};

/// The system's message for a Win32 code, empty when it has none.
[[nodiscard]] std::string_view win32_message(std::uint32_t code) noexcept;

/// Thread-local storage indexes (a bounded process-wide pool, as the system's is).
[[nodiscard]] std::expected<std::uint32_t, DivertError> reserve_tls_index();
void release_tls_index(std::uint32_t index) noexcept;
/// Indexes still free; tests use it to show that failed opens reserve nothing.
[[nodiscard]] std::size_t free_tls_indexes_for_test();
/// Takes every free index (true) or gives back what this call took (false).
void exhaust_tls_indexes_for_test(bool exhaust);

/// The shared cell that owns a raw handle. The raw handle is closed when the last strong reference goes, so a
/// shutdown that upgraded its weak reference always reaches a live handle.
struct DivertCell {
  explicit DivertCell(platform::DivertRawHandle h) : raw(h) {}
  ~DivertCell();
  DivertCell(const DivertCell&) = delete;
  DivertCell& operator=(const DivertCell&) = delete;
  platform::DivertRawHandle raw;
};

using DivertShutdownHandle = std::weak_ptr<DivertCell>;

class DivertHandle {
 public:
  DivertHandle() = default;
  DivertHandle(std::shared_ptr<DivertCell> cell, std::uint32_t tls_index) : cell_(std::move(cell)), tls_(tls_index) {}
  DivertHandle(DivertHandle&& o) noexcept : cell_(std::move(o.cell_)), tls_(std::exchange(o.tls_, kNoTls)) {}
  DivertHandle& operator=(DivertHandle&& o) noexcept;
  DivertHandle(const DivertHandle&) = delete;
  DivertHandle& operator=(const DivertHandle&) = delete;
  ~DivertHandle() { reset(); }

  [[nodiscard]] explicit operator bool() const noexcept { return cell_ != nullptr; }
  [[nodiscard]] platform::DivertRawHandle raw() const noexcept { return cell_ ? cell_->raw : nullptr; }
  [[nodiscard]] DivertShutdownHandle shutdown_handle() const { return cell_; }
  /// Closes the handle (when no shutdown is running on it) and frees the thread-local index.
  void reset() noexcept;

 private:
  static constexpr std::uint32_t kNoTls = 0xffffffffu;
  std::shared_ptr<DivertCell> cell_;
  std::uint32_t tls_ = kNoTls;
};

/// SOCKET layer, sniffing and receive-only, always.
[[nodiscard]] std::expected<DivertHandle, DivertError> open_socket_handle(std::string_view filter,
                                                                          std::int16_t priority);
/// FLOW layer; sniffing and receive-only are always added to `flags`.
[[nodiscard]] std::expected<DivertHandle, DivertError> open_flow_handle(std::string_view filter,
                                                                        std::int16_t priority, std::uint64_t flags);
/// NETWORK layer with exactly `flags`.
[[nodiscard]] std::expected<DivertHandle, DivertError> open_network_handle(std::string_view filter,
                                                                           std::int16_t priority, std::uint64_t flags);

/// Receive buffers; boxed so that their address does not move while a receive is in flight.
struct RecvBuffers {
  RecvBuffers(std::size_t records, std::size_t packet_bytes);
  std::unique_ptr<DivertAddress[]> addresses;
  std::size_t address_count;
  std::unique_ptr<std::uint8_t[]> packet;
  std::size_t packet_length;
  platform::DivertOverlapped overlapped;
  std::uint32_t address_bytes = 0;
};

inline constexpr std::size_t kRecvBatchRecords = 64;
inline constexpr std::size_t kNetworkRecvBytes = 63 * 1500 + 65535;
static_assert(kNetworkRecvBytes == 160'035);

/// The receive side of one handle: its buffers, a manual-reset event the engine signals on completion, the handle.
class OverlappedReceiver {
 public:
  /// Creates the event and the buffers. Errors: Os when the event cannot be created (the handle is closed).
  [[nodiscard]] static std::expected<OverlappedReceiver, DivertError> create(DivertHandle handle,
                                                                             std::size_t records,
                                                                             std::size_t packet_bytes);
  OverlappedReceiver(OverlappedReceiver&& o) noexcept;
  OverlappedReceiver& operator=(OverlappedReceiver&& o) noexcept;
  OverlappedReceiver(const OverlappedReceiver&) = delete;
  OverlappedReceiver& operator=(const OverlappedReceiver&) = delete;
  /// Cancels a receive in flight and waits for it before the buffers go; closes the handle and the event.
  ~OverlappedReceiver();

  /// Starts one batch receive unless one is pending.
  /// Errors (caller action): Recv(BufferTooSmall), Recv(QueueDrained), Os — the receiver stays idle.
  [[nodiscard]] std::expected<void, DivertError> recv_overlapped();

  struct Completed {
    std::size_t records = 0;
    std::size_t bytes = 0;
  };
  /// Collects a receive without waiting: nothing while it is still in flight (or none is pending).
  /// Errors: Recv(BufferTooSmall), Recv(QueueDrained), Os; each leaves the receiver idle.
  [[nodiscard]] std::expected<std::optional<Completed>, DivertError> collect();

  [[nodiscard]] bool pending() const noexcept { return pending_; }
  [[nodiscard]] int event_fd() const noexcept { return event_fd_; }
  [[nodiscard]] const DivertHandle& handle() const noexcept { return handle_; }
  [[nodiscard]] RecvBuffers& buffers() noexcept { return *buffers_; }
  [[nodiscard]] std::span<const DivertAddress> addresses(std::size_t records) const noexcept {
    return {buffers_->addresses.get(), records};
  }
  [[nodiscard]] ByteSpan packet_bytes(std::size_t bytes) const noexcept { return {buffers_->packet.get(), bytes}; }

 private:
  OverlappedReceiver(DivertHandle handle, std::unique_ptr<RecvBuffers> buffers, int event_fd)
      : buffers_(std::move(buffers)), event_fd_(event_fd), handle_(std::move(handle)) {}
  void release() noexcept;

  std::unique_ptr<RecvBuffers> buffers_;
  int event_fd_ = -1;
  DivertHandle handle_;
  bool pending_ = false;
};

/// Blocking receive of one FLOW or SOCKET event (no packet data).
[[nodiscard]] std::expected<DivertAddress, DivertError> recv_address(const DivertHandle& handle);

/// Sends packets (back to back) with one address record each; returns the bytes sent.
/// Errors: Send(BatchTooLarge) for 256 or more records (nothing is sent), Send(SendClosed), Send(Unreachable), Os.
[[nodiscard]] std::expected<std::uint32_t, DivertError> send_batch(const DivertHandle& handle, ByteSpan packets,
                                                                   std::span<const DivertAddress> addresses);
/// The same call on a raw handle, shared with the datapath's own send loops.
[[nodiscard]] std::expected<std::uint32_t, DivertError> send_batch_raw(platform::DivertRawHandle handle,
                                                                       ByteSpan packets,
                                                                       std::span<const DivertAddress> addresses);

/// Ends receives (and sends) through a weak reference; does nothing when the handle is already gone.
[[nodiscard]] std::expected<void, DivertError> shutdown_recv(const DivertShutdownHandle& handle);
[[nodiscard]] std::expected<void, DivertError> shutdown_both(const DivertShutdownHandle& handle);

}  // namespace tervik::intercept
