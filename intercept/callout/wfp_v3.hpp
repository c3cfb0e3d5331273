#pragma once
// The service's side of the callout driver: opening the control device, one wrapper per control code,
// packet batches (16-byte header, 40-byte packet headers) and the shared ring (ABI 4) the driver fills.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "intercept/callout/packet_payload.hpp"
#include "intercept/flow_sink.hpp"
#include "intercept/intercept_error.hpp"
#include "platform/device_io.hpp"
#include "platform/os_event.hpp"
#include "platform/wfp_v3_wire.hpp"

namespace tervik::intercept {

namespace wfp_wire = platform::wfp_wire;
using platform::DeviceHandle;

/// One decoded packet of the callout-driver path.
struct CapturedPacket {
  PacketPayload payload;
  std::uint64_t capture_qpc = 0;
  std::uint32_t pid = 0;
  std::uint32_t if_index = 0;
  Ipv4Bytes src_addr{};
  Ipv4Bytes dst_addr{};
  std::uint16_t src_port = 0;  // host order
  std::uint16_t dst_port = 0;
  bool inbound = false;
};

/// Reused packet lists: reserve once, clear per cycle; elements hold their payload inline.
using PacketList = std::vector<CapturedPacket>;

/// Opens the control device. Error: Wfp "failed to open WFP v3 device '<path>': <system error> (ensure
/// TervikWfpV3 service is started)".
[[nodiscard]] std::expected<DeviceHandle, InterceptError> wfp_open_device(std::string_view path);
/// One control request; the bytes returned, or Wfp "DeviceIoControl(0x<code>) failed: <system error>".
[[nodiscard]] std::expected<std::size_t, InterceptError> wfp_ioctl(const DeviceHandle& h, std::uint32_t code,
                                                                   ByteSpan in, MutableByteSpan out);

[[nodiscard]] std::expected<void, InterceptError> wfp_register_pid(const DeviceHandle& h, std::uint32_t pid,
                                                                   std::uint32_t flags);
[[nodiscard]] std::expected<void, InterceptError> wfp_unregister_pid(const DeviceHandle& h, std::uint32_t pid);
/// More than 64 ports fail with "excluded port count <n> exceeds max 64" before any call.
[[nodiscard]] std::expected<void, InterceptError> wfp_set_excluded_ports(const DeviceHandle& h,
                                                                         std::span<const std::uint16_t> ports);
/// Blocks for one batch; appends its packets to `out` and returns the batch's frequency field. The reusable
/// buffer grows to 98,576 bytes. A malformed batch is a Wfp error with the parse text.
[[nodiscard]] std::expected<std::uint64_t, InterceptError> wfp_recv_batch(const DeviceHandle& h, Bytes& buffer,
                                                                          PacketList& out);
/// Builds the batch into the reusable buffer and injects it.
[[nodiscard]] std::expected<void, InterceptError> wfp_inject_batch(const DeviceHandle& h,
                                                                   std::span<const CapturedPacket> packets,
                                                                   std::uint64_t qpc_frequency, Bytes& buffer);
[[nodiscard]] std::expected<void, InterceptError> wfp_stop(const DeviceHandle& h);

/// Parses a received batch, appending its packets to `out`; on error `out` is left as it was.
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_wfp_batch(ByteSpan bytes, PacketList& out);
/// Fills `buffer` with one batch.
[[nodiscard]] std::expected<void, std::string> build_wfp_batch(std::span<const CapturedPacket> packets,
                                                               std::uint64_t qpc_frequency, Bytes& buffer);

/// The shared ring: 395,392 bytes, 8-byte aligned, zero-filled, header written. The driver writes slots and
/// the producer index; this side drains and publishes the consumer index.
class WfpRing {
 public:
  [[nodiscard]] static std::unique_ptr<WfpRing> alloc();
  [[nodiscard]] std::uint8_t* data() noexcept { return reinterpret_cast<std::uint8_t*>(memory_.get()); }
  [[nodiscard]] std::uint32_t producer() const noexcept;
  [[nodiscard]] std::uint32_t consumer() const noexcept;
  /// Appends up to `max` packets to `out`, publishes the new consumer index once, returns how many.
  std::size_t drain(PacketList& out, std::size_t max);

 private:
  WfpRing();
  std::unique_ptr<std::uint64_t[]> memory_;
};

/// Maps the ring with its auto-reset event.
[[nodiscard]] std::expected<void, InterceptError> wfp_map_ring(const DeviceHandle& h, WfpRing& ring,
                                                               const platform::Event& event);

}  // namespace tervik::intercept
