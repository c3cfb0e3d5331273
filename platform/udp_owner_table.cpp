#include "platform/udp_owner_table.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "common/bytes.hpp"
#include "platform/divert_address.hpp"

namespace tervik::platform {

std::uint32_t encode_udp_table(std::span<const UdpTableRow> rows, std::uint8_t* buffer, std::uint32_t* size) {
  const std::size_t need = udp_table_wire::kCount + rows.size() * udp_table_wire::kRow;
  if (buffer == nullptr || *size < need) {
    *size = static_cast<std::uint32_t>(need);
    return win32::kInsufficientBuffer;
  }
  store_le32(buffer, static_cast<std::uint32_t>(rows.size()));
  std::uint8_t* p = buffer + udp_table_wire::kCount;
  for (const auto& r : rows) {
    store_be32(p, r.local_addr);
    store_be16(p + 4, r.local_port);
    p[6] = 0;
    p[7] = 0;
    store_le32(p + 8, r.pid);
    p += udp_table_wire::kRow;
  }
  *size = static_cast<std::uint32_t>(need);
  return win32::kSuccess;
}

std::vector<ProcUdpLine> parse_proc_net_udp(std::string_view text) {
  std::vector<ProcUdpLine> out;
  std::size_t pos = 0;
  bool header = true;
  while (pos < text.size()) {
    const auto end = text.find('\n', pos);
    const std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (header) {
      header = false;
      continue;
    }
    // Columns: sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
    std::string_view cols[10];
    std::size_t n = 0, i = 0;
    while (n < 10 && i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      const std::size_t start = i;
      while (i < line.size() && line[i] != ' ') ++i;
      if (i > start) cols[n++] = line.substr(start, i - start);
    }
    if (n < 10) continue;
    const std::string_view local = cols[1];
    const auto colon = local.find(':');
    if (colon != 8 || local.size() != 13) continue;
    std::uint32_t raw_addr = 0;
    unsigned port = 0;
    std::uint64_t inode = 0;
    if (std::from_chars(local.data(), local.data() + 8, raw_addr, 16).ec != std::errc{}) continue;
    if (std::from_chars(local.data() + 9, local.data() + 13, port, 16).ec != std::errc{}) continue;
    if (std::from_chars(cols[9].data(), cols[9].data() + cols[9].size(), inode).ec != std::errc{}) continue;
    // The kernel prints the address as the in-memory word of a little-endian machine: bytes reversed.
    const std::uint32_t addr = ((raw_addr & 0xff) << 24) | ((raw_addr & 0xff00) << 8) | ((raw_addr >> 8) & 0xff00) |
                               (raw_addr >> 24);
    out.push_back({addr, static_cast<std::uint16_t>(port), inode});
  }
  return out;
}

namespace {

std::unordered_map<std::uint64_t, std::uint32_t> socket_inode_owners() {
  std::unordered_map<std::uint64_t, std::uint32_t> owners;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    std::uint32_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size()) continue;
    std::error_code fd_ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
      constexpr std::string_view kPrefix = "socket:[";
      if (link_ec || !target.starts_with(kPrefix) || target.back() != ']') continue;
      std::uint64_t inode = 0;
      const char* first = target.data() + kPrefix.size();
      if (std::from_chars(first, target.data() + target.size() - 1, inode).ec == std::errc{}) owners.emplace(inode, pid);
    }
  }
  return owners;
}

}  // namespace

std::vector<UdpTableRow> read_proc_udp_rows() {
  std::ifstream in("/proc/net/udp");
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  const auto lines = parse_proc_net_udp(ss.str());
  const auto owners = socket_inode_owners();
  std::vector<UdpTableRow> rows;
  rows.reserve(lines.size());
  for (const auto& l : lines) {
    const auto it = owners.find(l.inode);
    rows.push_back({l.local_addr, l.local_port, it == owners.end() ? 0u : it->second});
  }
  return rows;
}

std::uint32_t proc_udp_table(std::uint8_t* buffer, std::uint32_t* size) {
  const auto rows = read_proc_udp_rows();
  return encode_udp_table(rows, buffer, size);
}

}  // namespace tervik::platform
