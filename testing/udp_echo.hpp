#pragma once
// A UDP echo on a thread of its own (127.0.0.1 port 0 unless told): the direct path's probe target in tests.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace tervik::testing {

/// Echoes every datagram it receives, on `address` port 0 in the network namespace of the constructing thread.
class UdpEcho {
 public:
  explicit UdpEcho(boost::asio::ip::address_v4 address = boost::asio::ip::address_v4::loopback())
      : socket_(io_, boost::asio::ip::udp::endpoint(address, 0)) {
    thread_ = std::thread([this] {
      std::array<std::uint8_t, 64> buf{};
      boost::asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      for (;;) {
        const std::size_t n = socket_.receive_from(boost::asio::buffer(buf), from, 0, ec);
        if (ec || stopping_) return;
        (void)socket_.send_to(boost::asio::buffer(buf.data(), n), from, 0, ec);
        answered_.fetch_add(1);
      }
    });
  }
  ~UdpEcho() {
    stopping_ = true;
    boost::system::error_code ec;
    boost::asio::ip::udp::socket poke(io_, boost::asio::ip::udp::v4());
    (void)poke.send_to(boost::asio::buffer("x", 1), socket_.local_endpoint(), 0, ec);
    thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return socket_.local_endpoint().port(); }
  [[nodiscard]] std::size_t answered() const { return answered_.load(); }

 private:
  std::atomic<std::size_t> answered_{0};
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tervik::testing
