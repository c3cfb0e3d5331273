#include "platform/udp_owner_table.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/bytes.hpp"
#include "platform/divert_address.hpp"

namespace tervik::platform {
namespace {

TEST(ProcNetUdp, ParsesRows) {
  const char* text =
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
      "  123: 0100007F:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000   101        0 23456 2 0000 0\n"
      "  124: 00000000:6987 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 777 2 0000 0\n"
      "  bad line\n";
  const auto rows = parse_proc_net_udp(text);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].local_addr, 0x7F000001u);
  EXPECT_EQ(rows[0].local_port, 53);
  EXPECT_EQ(rows[0].inode, 23456u);
  EXPECT_EQ(rows[1].local_port, 27015);
}

TEST(ProcNetUdp, FindsOurOwnSocket) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::uint16_t port = ntohs(a.sin_port);

  std::uint32_t size = 0;
  ASSERT_EQ(proc_udp_table(nullptr, &size), win32::kInsufficientBuffer);
  Bytes buf(size + 12 * 16);
  size = static_cast<std::uint32_t>(buf.size());
  ASSERT_EQ(proc_udp_table(buf.data(), &size), win32::kSuccess);
  bool found = false;
  for (std::uint32_t i = 0, n = load_le32(buf.data()); i < n; ++i) {
    const std::uint8_t* r = buf.data() + 4 + 12 * i;
    if (load_be16(r + 4) == port && load_be32(r) == 0x7F000001u) {
      found = true;
      EXPECT_EQ(load_le32(r + 8), static_cast<std::uint32_t>(::getpid()));
    }
  }
  EXPECT_TRUE(found);
  ::close(fd);
}

}  // namespace
}  // namespace tervik::platform
