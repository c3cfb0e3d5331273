#pragma once
// The system's IPv4 UDP endpoints with their owning process ids, in the owner-table buffer layout:
//   u32 row count (little-endian), then 12-byte rows: local address (4 bytes, network order),
//   local port (network order in the low 16 bits of a little-endian u32), owning process id (u32 little-endian).
// A table function fills a caller's buffer: it returns 0 and sets *size to the bytes written, or returns
// ERROR_INSUFFICIENT_BUFFER (122) and sets *size to the bytes it needs. The table can change between calls.
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace tervik::platform {

namespace udp_table_wire {
inline constexpr std::size_t kCount = 4;
inline constexpr std::size_t kLocalAddr = 4, kLocalPort = 4, kOwningPid = 4;
inline constexpr std::size_t kRow = kLocalAddr + kLocalPort + kOwningPid;
static_assert(kRow == 12);
}  // namespace udp_table_wire

struct UdpTableRow {
  std::uint32_t local_addr = 0;  // a.b.c.d as a << 24 | ... | d
  std::uint16_t local_port = 0;  // host order
  std::uint32_t pid = 0;
  friend bool operator==(const UdpTableRow&, const UdpTableRow&) = default;
};

using UdpTableFn = std::function<std::uint32_t(std::uint8_t* buffer, std::uint32_t* size)>;

/// Writes rows in the table layout (the shared step of every table function).
std::uint32_t encode_udp_table(std::span<const UdpTableRow> rows, std::uint8_t* buffer, std::uint32_t* size);

/// Reads the rows of /proc/net/udp and finds each socket's process through the socket inodes of /proc/*/fd.
/// Sockets whose process cannot be seen get process id 0.
[[nodiscard]] std::vector<UdpTableRow> read_proc_udp_rows();
/// Parses the text of /proc/net/udp into rows with the inode in place of the process id.
struct ProcUdpLine {
  std::uint32_t local_addr = 0;
  std::uint16_t local_port = 0;
  std::uint64_t inode = 0;
};
[[nodiscard]] std::vector<ProcUdpLine> parse_proc_net_udp(std::string_view text);

/// The machine's table function (from /proc).
std::uint32_t proc_udp_table(std::uint8_t* buffer, std::uint32_t* size);

}  // namespace tervik::platform
