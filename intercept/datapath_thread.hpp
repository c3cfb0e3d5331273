#pragma once
// Pieces every datapath thread and both backends share: thread start-up (name, priority, "Games" class),
// events, the one-shot timer, the performance-counter frequency and the hold queue storage of the WinDivert path.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/bytes.hpp"
#include "intercept/intercept_error.hpp"
#include "platform/os_event.hpp"
#include "platform/thread_setup.hpp"

namespace tervik::intercept {

/// Run first on every datapath thread: raises its priority and joins the "Games" class. Failures are logged
/// at debug level and never stop the thread. `name` (the full "hvz-..." name) is only used in logs.
[[nodiscard]] std::optional<platform::GamesClassRegistration> set_datapath_thread_priority(std::string_view name);

/// Starts an OS thread whose OS name is `name` cut to 15 characters; a spawn failure is returned.
[[nodiscard]] std::expected<std::thread, std::error_code> spawn_named_thread(std::string name,
                                                                             std::function<void()> body);

using platform::Event;
[[nodiscard]] inline std::expected<Event, std::error_code> create_event() { return Event::create(); }
inline void set_event(const Event& e) noexcept { e.set(); }

/// A one-shot timer and whether it is armed.
struct WaitableTimer {
  platform::WaitableTimer timer;
  bool armed = false;
};
[[nodiscard]] std::expected<WaitableTimer, std::error_code> create_waitable_timer();
/// Due time in 100-ns units for `ticks` performance-counter ticks: ticks below 1 count as 0, a due below 2
/// becomes 1.
[[nodiscard]] std::int64_t timer_due_100ns(std::int64_t ticks, std::int64_t frequency) noexcept;
/// Arms a one-shot relative timer after `ticks`; true (and armed) on success.
bool arm_timer(WaitableTimer& t, std::int64_t ticks, std::int64_t frequency) noexcept;
/// Disarms an armed timer; an unarmed one is left alone.
void cancel_timer(WaitableTimer& t) noexcept;

/// The performance-counter frequency, or "QueryPerformanceFrequency unavailable".
[[nodiscard]] std::expected<std::int64_t, InterceptError> qpc_frequency();

/// Storage for packets held while their owner is unknown: one byte store and a ring of records, twice.
template <class Address>
struct HoldQueue {
  static constexpr std::size_t kByteCapacity = 409'600;
  static constexpr std::size_t kRecordCapacity = 256;
  struct Record {
    std::size_t offset = 0;
    std::size_t length = 0;
    Address address{};
  };
  HoldQueue() {
    bytes.reserve(kByteCapacity);
    spare_bytes.reserve(kByteCapacity);
    records.reserve(kRecordCapacity);
    spare_records.reserve(kRecordCapacity);
  }
  Bytes bytes;
  std::vector<Record> records;
  Bytes spare_bytes;
  std::vector<Record> spare_records;
};

/// Holds one packet when a record and byte room are free; otherwise changes nothing and returns false.
template <class Address>
bool hold_packet(HoldQueue<Address>& q, ByteSpan packet, const Address& address) {
  using Q = HoldQueue<Address>;
  if (q.records.size() >= Q::kRecordCapacity) return false;
  if (q.bytes.size() + packet.size() > Q::kByteCapacity) return false;
  const std::size_t offset = q.bytes.size();
  q.bytes.insert(q.bytes.end(), packet.begin(), packet.end());
  q.records.push_back({offset, packet.size(), address});
  return true;
}

}  // namespace tervik::intercept
