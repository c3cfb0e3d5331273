#include "platform/divert_library.hpp"

#include <fstream>
#include <sstream>

#include "common/bytes.hpp"
#include "common/inet_checksum.hpp"

namespace tervik::platform {

namespace {


}  // namespace

bool divert_helper_calc_checksums(void* packet, std::uint32_t length, DivertAddress* addr, std::uint64_t) {
  auto* p = static_cast<std::uint8_t*>(packet);
  if (length < 20 || (p[0] >> 4) != 4) return false;
  const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  if (ihl < 20 || ihl > length) return false;
  store_be16(p + 10, 0);
  store_be16(p + 10, inet_checksum_fold(inet_checksum_add(0, p, ihl)));
  if (p[9] == 17 && length >= ihl + 8) {
    const std::uint16_t udp_len = load_be16(p + ihl + 4);
    if (udp_len >= 8 && ihl + udp_len <= length) {
      store_be16(p + ihl + 6, 0);
      store_be16(p + ihl + 6, udp_ipv4_checksum(p + 12, p + 16, ByteSpan(p + ihl, udp_len)));
    }
  }
  if (addr) addr->flags |= kAddrIpChecksum | kAddrUdpChecksum;
  return true;
}

std::expected<std::shared_ptr<const DivertLibrary>, std::string> load_divert_library(
    const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::unexpected(std::string("library path is not absolute"));
  std::ifstream in(path);
  if (!in) return std::unexpected(std::string("cannot open library file"));
  std::string line;
  if (!std::getline(in, line) || line != kDivertLibraryMagic) return std::unexpected(std::string("not a library"));
  auto lib = std::make_shared<DivertLibrary>();
  lib->path = path;
  while (std::getline(in, line)) {
    if (line == "WinDivertOpen") lib->open = &divert_open;
    else if (line == "WinDivertRecv") lib->recv = &divert_recv;
    else if (line == "WinDivertSend") lib->send = &divert_send;
    else if (line == "WinDivertShutdown") lib->shutdown = &divert_shutdown;
    else if (line == "WinDivertClose") lib->close = &divert_close;
    else if (line == "WinDivertHelperCalcChecksums") lib->calc_checksums = &divert_helper_calc_checksums;
  }
  return lib;
}

bool write_divert_library_for_test(const std::filesystem::path& path, std::initializer_list<std::string_view> exports) {
  std::ofstream out(path, std::ios::trunc);
  out << kDivertLibraryMagic << '\n';
  for (auto e : exports) out << e << '\n';
  return static_cast<bool>(out);
}

}  // namespace tervik::platform
