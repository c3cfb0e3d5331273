// A stand-in game for capture tests that match processes by their executable: tests copy this program under the
// game's executable name and start it. It sends a numbered datagram to one address every interval, `count` times,
// then exits (so it always ends); answers are read and dropped. PORT may list several ports separated by commas:
// each datagram then goes to every one of them from the same socket.
// Usage: tervik-udp-sender IPV4 PORT[,PORT...] INTERVAL_MS COUNT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

bool parse(std::string_view text, unsigned long& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

bool parse_ports(std::string_view text, std::vector<std::uint16_t>& out) {
  for (;;) {
    const auto comma = text.find(',');
    unsigned long port = 0;
    if (!parse(text.substr(0, comma), port) || port == 0 || port > 65535) return false;
    out.push_back(static_cast<std::uint16_t>(port));
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long interval_ms = 0, count = 0;
  std::vector<std::uint16_t> ports;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (argc != 5 || ::inet_pton(AF_INET, argv[1], &to.sin_addr) != 1 || !parse_ports(argv[2], ports) ||
      !parse(argv[3], interval_ms) || !parse(argv[4], count)) {
    std::fputs("usage: tervik-udp-sender IPV4 PORT[,PORT...] INTERVAL_MS COUNT\n", stderr);
    return 2;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    std::perror("socket");
    return 1;
  }
  char answer[2048];
  for (unsigned long i = 0; i < count; ++i) {
    const std::string text = "datagram " + std::to_string(i);
    for (const std::uint16_t port : ports) {
      to.sin_port = htons(port);
      if (::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
        std::perror("sendto");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    while (::recv(fd, answer, sizeof answer, 0) > 0) {
    }
  }
  ::close(fd);
  return 0;
}
