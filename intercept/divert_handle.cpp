#include "intercept/divert_handle.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <bitset>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace tervik::intercept {

namespace win32 = platform::win32;

namespace {

constexpr std::uint32_t kFacilityWin32 = 7;

std::int32_t hresult_from_win32(std::uint32_t code) {
  const auto as_signed = static_cast<std::int32_t>(code);
  if (as_signed <= 0) return as_signed;
  return static_cast<std::int32_t>(0x80000000u | (kFacilityWin32 << 16) | (code & 0xffff));
}

// Process-wide on purpose: these stand in for the system's table of thread-local indexes, one per process.
constexpr std::size_t kTlsSlots = 1088;  // the system's own limit of thread-local indexes
std::mutex g_tls_mu;
std::bitset<kTlsSlots> g_tls_used;
std::vector<std::uint32_t> g_tls_exhausted;

void reset_manual_event(int fd) {
  std::uint64_t v = 0;
  [[maybe_unused]] auto r = ::read(fd, &v, sizeof v);
}

}  // namespace

std::string_view win32_message(std::uint32_t code) noexcept {
  switch (code) {
    case 2: return "The system cannot find the file specified.";
    case 5: return "Access is denied.";
    case 6: return "The handle is invalid.";
    case 8: return "Not enough memory resources are available to process this command.";
    case 87: return "The parameter is incorrect.";
    case 122: return "The data area passed to a system call is too small.";
    case 232: return "The pipe is being closed.";
    case 995: return "The I/O operation has been aborted because of either a thread exit or an application request.";
    case 996: return "Overlapped I/O event is not in a signaled state.";
    case 997: return "Overlapped I/O operation is in progress.";
    case 1168: return "Element not found.";
    default: return {};
  }
}

DivertError DivertError::os(std::uint32_t win32_code) {
  DivertError e(Kind::Os, 0);
  e.hresult_ = hresult_from_win32(win32_code);
  return e;
}

DivertError DivertError::from_open_failure(std::uint32_t code) {
  const std::int32_t hr = hresult_from_win32(code);
  if (hr < 0 && ((static_cast<std::uint32_t>(hr) >> 16) & 0x1fff) == kFacilityWin32) {
    switch (code & 0xffff) {
      case win32::kFileNotFound: return open(OpenErrorKind::DriverFileMissing);
      case win32::kAccessDenied: return open(OpenErrorKind::NotElevated);
      case win32::kInvalidParameter: return open(OpenErrorKind::BadArguments);
      case win32::kInvalidImageHash: return open(OpenErrorKind::BadDriverSignature);
      case win32::kDriverFailedPriorUnload: return open(OpenErrorKind::DriverVersionMismatch);
      case win32::kServiceDoesNotExist: return open(OpenErrorKind::DriverNotInstalled);
      case win32::kDriverBlocked: return open(OpenErrorKind::DriverRefused);
      case win32::kEptSNotRegistered: return open(OpenErrorKind::FilteringEngineOff);
      default: break;
    }
  }
  return os(code);
}

DivertError DivertError::from_recv_failure(std::uint32_t code) {
  if (code == win32::kInsufficientBuffer) return recv(RecvErrorKind::BufferTooSmall);
  if (code == win32::kNoData) return recv(RecvErrorKind::QueueDrained);
  return os(code);
}

DivertError DivertError::from_send_failure(std::uint32_t code) {
  if (code == win32::kHostUnreachable) return send(SendErrorKind::Unreachable);
  if (code == win32::kNoData) return send(SendErrorKind::SendClosed);
  return os(code);
}

std::string DivertError::message() const {
  switch (kind_) {
    case Kind::Open:
      switch (open_kind()) {
        case OpenErrorKind::DriverFileMissing: return "SYS driver file not found";
        case OpenErrorKind::NotElevated: return "Running without elevated access rights";
        case OpenErrorKind::BadArguments: return "Invalid parameter (filter string, layer, priority, or flags)";
        case OpenErrorKind::BadDriverSignature: return "SYS driver file has invalid digital signature";
        case OpenErrorKind::DriverVersionMismatch:
          return "An incompatible version of the WinDivert driver is currently loaded";
        case OpenErrorKind::DriverNotInstalled:
          return "The handle was opened with the WINDIVERT_FLAG_NO_INSTALL flag and the WinDivert driver is not "
                 "already installed";
        case OpenErrorKind::DriverRefused:
          return "WinDivert driver is blocked by security software or you are using a virtualization environment "
                 "that does not support drivers";
        case OpenErrorKind::FilteringEngineOff: return "Base Filtering Engine service has been disabled";
      }
      break;
    case Kind::Recv:
      return recv_kind() == RecvErrorKind::BufferTooSmall
                 ? "Captured packet is larger than the provided buffer"
                 : "Not possible to get more data. Packet queue is empty and handle has been shutdown";
    case Kind::Send:
      switch (send_kind()) {
        case SendErrorKind::BatchTooLarge: return "Provided packet slice is too large";
        case SendErrorKind::SendClosed: return "WinDivert handle was shut down for send operations";
        case SendErrorKind::Unreachable: return "Host unreachable";
      }
      break;
    case Kind::FilterNul: return fmt::format("nul byte found in provided data at position: {}", position_);
    case Kind::Os: {
      const auto code = static_cast<std::uint32_t>(hresult_);
      const bool win32_facility = hresult_ < 0 && ((code >> 16) & 0x1fff) == kFacilityWin32;
      const std::string_view text = win32_facility ? win32_message(code & 0xffff) : std::string_view{};
      if (text.empty()) return fmt::format("0x{:08X}", code);
      return fmt::format("{} (0x{:08X})", text, code);
    }
  }
  return {};
}

// ---- thread-local indexes -----------------------------------------------------------------------------------

std::expected<std::uint32_t, DivertError> reserve_tls_index() {
  std::lock_guard lock(g_tls_mu);
  for (std::uint32_t i = 0; i < kTlsSlots; ++i) {
    if (!g_tls_used[i]) {
      g_tls_used[i] = true;
      return i;
    }
  }
  return std::unexpected(DivertError::os(win32::kNotEnoughMemory));
}

void release_tls_index(std::uint32_t index) noexcept {
  std::lock_guard lock(g_tls_mu);
  if (index < kTlsSlots) g_tls_used[index] = false;
}

std::size_t free_tls_indexes_for_test() {
  std::lock_guard lock(g_tls_mu);
  return kTlsSlots - g_tls_used.count();
}

void exhaust_tls_indexes_for_test(bool exhaust) {
  std::lock_guard lock(g_tls_mu);
  if (exhaust) {
    for (std::uint32_t i = 0; i < kTlsSlots; ++i) {
      if (!g_tls_used[i]) {
        g_tls_used[i] = true;
        g_tls_exhausted.push_back(i);
      }
    }
  } else {
    for (auto i : g_tls_exhausted) g_tls_used[i] = false;
    g_tls_exhausted.clear();
  }
}

// ---- handles ------------------------------------------------------------------------------------------------

DivertCell::~DivertCell() {
  if (raw != nullptr) (void)platform::divert_close(raw);  // a failed close is ignored
}

DivertHandle& DivertHandle::operator=(DivertHandle&& o) noexcept {
  if (this != &o) {
    reset();
    cell_ = std::move(o.cell_);
    tls_ = std::exchange(o.tls_, kNoTls);
  }
  return *this;
}

void DivertHandle::reset() noexcept {
  cell_.reset();  // the raw handle closes with the last strong reference
  if (tls_ != kNoTls) release_tls_index(std::exchange(tls_, kNoTls));
}

namespace {

std::expected<DivertHandle, DivertError> open_handle(std::string_view filter, platform::DivertLayer layer,
                                                     std::int16_t priority, std::uint64_t flags) {
  if (const auto nul = filter.find('\0'); nul != std::string_view::npos) return std::unexpected(DivertError::filter_nul(nul));
  const std::string text(filter);
  auto tls = reserve_tls_index();
  if (!tls) return std::unexpected(tls.error());
  platform::DivertRawHandle raw = platform::divert_open(text.c_str(), layer, priority, flags);
  if (platform::divert_open_failed(raw)) {
    const auto code = platform::divert_last_error();
    release_tls_index(*tls);
    return std::unexpected(DivertError::from_open_failure(code));
  }
  return DivertHandle(std::make_shared<DivertCell>(raw), *tls);
}

}  // namespace

std::expected<DivertHandle, DivertError> open_socket_handle(std::string_view filter, std::int16_t priority) {
  return open_handle(filter, platform::DivertLayer::Socket, priority,
                     platform::kDivertFlagSniff | platform::kDivertFlagRecvOnly);
}

std::expected<DivertHandle, DivertError> open_flow_handle(std::string_view filter, std::int16_t priority,
                                                          std::uint64_t flags) {
  return open_handle(filter, platform::DivertLayer::Flow, priority,
                     flags | platform::kDivertFlagSniff | platform::kDivertFlagRecvOnly);
}

std::expected<DivertHandle, DivertError> open_network_handle(std::string_view filter, std::int16_t priority,
                                                             std::uint64_t flags) {
  return open_handle(filter, platform::DivertLayer::Network, priority, flags);
}

// ---- receive ------------------------------------------------------------------------------------------------

RecvBuffers::RecvBuffers(std::size_t records, std::size_t packet_bytes)
    : addresses(std::make_unique<DivertAddress[]>(records)),
      address_count(records),
      packet(packet_bytes ? std::make_unique<std::uint8_t[]>(packet_bytes) : nullptr),
      packet_length(packet_bytes) {}

std::expected<OverlappedReceiver, DivertError> OverlappedReceiver::create(DivertHandle handle, std::size_t records,
                                                                          std::size_t packet_bytes) {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return std::unexpected(DivertError::os(win32::kNotEnoughMemory));
  return OverlappedReceiver(std::move(handle), std::make_unique<RecvBuffers>(records, packet_bytes), fd);
}

OverlappedReceiver::OverlappedReceiver(OverlappedReceiver&& o) noexcept
    : buffers_(std::move(o.buffers_)),
      event_fd_(std::exchange(o.event_fd_, -1)),
      handle_(std::move(o.handle_)),
      pending_(std::exchange(o.pending_, false)) {}

OverlappedReceiver& OverlappedReceiver::operator=(OverlappedReceiver&& o) noexcept {
  if (this != &o) {
    release();
    buffers_ = std::move(o.buffers_);
    event_fd_ = std::exchange(o.event_fd_, -1);
    handle_ = std::move(o.handle_);
    pending_ = std::exchange(o.pending_, false);
  }
  return *this;
}

OverlappedReceiver::~OverlappedReceiver() { release(); }

void OverlappedReceiver::release() noexcept {
  if (pending_ && handle_) {
    // The engine may still write into the buffers: cancel and wait for the receive to end before freeing them.
    (void)platform::divert_cancel_io(handle_.raw(), &buffers_->overlapped);
    std::uint32_t bytes = 0;
    (void)platform::divert_get_overlapped_result(handle_.raw(), &buffers_->overlapped, &bytes, true);
  }
  pending_ = false;
  handle_.reset();
  if (event_fd_ >= 0) ::close(event_fd_);
  event_fd_ = -1;
  buffers_.reset();
}

std::expected<void, DivertError> OverlappedReceiver::recv_overlapped() {
  if (!handle_) {
    std::fputs("handle owned until drop\n", stderr);
    std::abort();
  }
  if (pending_) return {};
  RecvBuffers& b = *buffers_;
  reset_manual_event(event_fd_);
  b.overlapped = platform::DivertOverlapped{};
  b.overlapped.event_fd = event_fd_;
  b.address_bytes = static_cast<std::uint32_t>(b.address_count * platform::kDivertAddressSize);
  const bool ok = platform::divert_recv_ex(handle_.raw(), b.packet_length ? b.packet.get() : nullptr,
                                           static_cast<std::uint32_t>(b.packet_length), nullptr, 0,
                                           b.addresses.get(), &b.address_bytes, &b.overlapped);
  if (ok || platform::divert_last_error() == win32::kIoPending) {
    pending_ = true;
    return {};
  }
  return std::unexpected(DivertError::from_recv_failure(platform::divert_last_error()));
}

std::expected<std::optional<OverlappedReceiver::Completed>, DivertError> OverlappedReceiver::collect() {
  if (!pending_) return std::nullopt;
  RecvBuffers& b = *buffers_;
  std::uint32_t bytes = 0;
  if (!platform::divert_get_overlapped_result(handle_.raw(), &b.overlapped, &bytes, false)) {
    const auto code = platform::divert_last_error();
    if (code == win32::kIoIncomplete) return std::nullopt;
    pending_ = false;
    return std::unexpected(DivertError::from_recv_failure(code));
  }
  pending_ = false;
  const std::size_t records = std::min<std::size_t>(b.address_bytes / platform::kDivertAddressSize, b.address_count);
  return Completed{records, std::min<std::size_t>(bytes, b.packet_length)};
}

std::expected<DivertAddress, DivertError> recv_address(const DivertHandle& handle) {
  DivertAddress addr;
  std::uint32_t len = 0;
  if (!platform::divert_recv(handle.raw(), nullptr, 0, &len, &addr))
    return std::unexpected(DivertError::from_recv_failure(platform::divert_last_error()));
  return addr;
}

std::expected<std::uint32_t, DivertError> send_batch_raw(platform::DivertRawHandle handle, ByteSpan packets,
                                                         std::span<const DivertAddress> addresses) {
  if (addresses.size() > platform::kDivertBatchMax) return std::unexpected(DivertError::send(SendErrorKind::BatchTooLarge));
  if (addresses.empty()) return 0u;
  std::uint32_t sent = 0;
  if (!platform::divert_send_ex(handle, packets.data(), static_cast<std::uint32_t>(packets.size()), &sent, 0,
                                addresses.data(),
                                static_cast<std::uint32_t>(addresses.size() * platform::kDivertAddressSize), nullptr))
    return std::unexpected(DivertError::from_send_failure(platform::divert_last_error()));
  return sent;
}

std::expected<std::uint32_t, DivertError> send_batch(const DivertHandle& handle, ByteSpan packets,
                                                     std::span<const DivertAddress> addresses) {
  return send_batch_raw(handle.raw(), packets, addresses);
}

namespace {

std::expected<void, DivertError> shutdown_with(const DivertShutdownHandle& weak, platform::DivertShutdownHow how) {
  const std::shared_ptr<DivertCell> cell = weak.lock();
  if (!cell) return {};
  if (!platform::divert_shutdown(cell->raw, how)) return std::unexpected(DivertError::os(platform::divert_last_error()));
  return {};
}

}  // namespace

std::expected<void, DivertError> shutdown_recv(const DivertShutdownHandle& handle) {
  return shutdown_with(handle, platform::DivertShutdownHow::Recv);
}

std::expected<void, DivertError> shutdown_both(const DivertShutdownHandle& handle) {
  return shutdown_with(handle, platform::DivertShutdownHow::Both);
}

}  // namespace tervik::intercept
