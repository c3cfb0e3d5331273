#include "intercept/udp_owner_table.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/log.hpp"
#include "intercept/log_target.hpp"
#include "platform/divert_address.hpp"

namespace tervik::intercept {

UdpTableSource system_udp_table() { return platform::proc_udp_table; }

std::expected<std::vector<platform::UdpTableRow>, std::string> query_udp_owner_table(const UdpTableSource& source) {
  using namespace platform::udp_table_wire;
  if (!source) return std::unexpected(std::string("GetExtendedUdpTable not found in iphlpapi.dll"));
  Bytes buffer(kUdpTableInitialBuffer, 0);
  auto size = static_cast<std::uint32_t>(buffer.size());
  std::uint32_t result = source(buffer.data(), &size);
  while (result == platform::win32::kInsufficientBuffer) {
    if (size <= buffer.size()) break;  // asking for no more than it has: the table cannot be read
    buffer.assign(size, 0);
    size = static_cast<std::uint32_t>(buffer.size());
    result = source(buffer.data(), &size);
  }
  if (result != platform::win32::kSuccess)
    return std::unexpected(fmt::format("GetExtendedUdpTable returned Win32 error code {}", result));
  // Only the bytes the call reports as written are rows; the rest of the buffer is not the table's.
  const std::size_t valid = std::min<std::size_t>(size, buffer.size());
  std::vector<platform::UdpTableRow> rows;
  if (valid < kCount) return rows;
  const std::uint32_t count = load_le32(buffer.data());
  std::size_t offset = kCount;
  for (std::uint32_t i = 0; i < count && offset + kRow <= valid; ++i, offset += kRow) {
    const std::uint8_t* r = buffer.data() + offset;
    rows.push_back({load_be32(r), load_be16(r + 4), load_le32(r + 8)});
  }
  return rows;
}

std::optional<OwnerSnapshot> snapshot_udp_owners(const UdpTableSource& source) {
  OwnerSnapshot snap;
  snap.taken_at = perf_counter_now();
  auto rows = query_udp_owner_table(source);
  if (!rows) {
    log::debug(kLogTarget, "UDP owner table unavailable", {log::field("error", rows.error())});
    return std::nullopt;
  }
  snap.pairs.reserve(rows->size());
  for (const auto& r : *rows) snap.pairs.emplace_back(r.local_port, r.pid);
  return snap;
}

std::expected<std::vector<std::uint16_t>, std::string> owned_udp_ports(std::uint32_t pid,
                                                                       const UdpTableSource& source) {
  auto rows = query_udp_owner_table(source);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::uint16_t> own;
  std::set<std::uint16_t> others;
  for (const auto& r : *rows) {
    if (r.pid == pid) {
      if (r.local_port != 0) own.push_back(r.local_port);
    } else {
      others.insert(r.local_port);
    }
  }
  std::erase_if(own, [&](std::uint16_t p) { return others.contains(p); });
  std::sort(own.begin(), own.end());
  own.erase(std::unique(own.begin(), own.end()), own.end());
  return own;
}

}  // namespace tervik::intercept
