#pragma once
// A one-shot HTTP server on 127.0.0.1 for the client's tests: it stands in for the control plane.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

namespace tervik::client {

// Accepts one connection, reads the request head, writes `reply` and closes.
struct OneShotHttp {
  OneShotHttp(const OneShotHttp&) = delete;
  OneShotHttp& operator=(const OneShotHttp&) = delete;
  explicit OneShotHttp(std::string reply) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    worker = std::thread([this, reply = std::move(reply)] {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      request = head;
      std::size_t off = 0;
      while (off < reply.size()) {
        const ssize_t n = ::write(c, reply.data() + off, reply.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(c);
    });
  }
  ~OneShotHttp() {
    ::shutdown(fd, SHUT_RDWR);
    worker.join();
    ::close(fd);
  }
  int fd = -1;
  std::uint16_t port = 0;
  std::string request;
  std::thread worker;
};

}  // namespace tervik::client
