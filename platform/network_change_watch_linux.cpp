#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "platform/log_target.hpp"
#include "platform/network_change_watch.hpp"

namespace tervik::platform {

NetworkChangeWatch::NetworkChangeWatch() {
  socket_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (socket_ < 0 || stop_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    log::warn(kLogTarget, "network changes not watched; the adapters are read afresh every time",
              {log::field("error", std::error_code(errno, std::generic_category()).message())});
    return;
  }
  watching_.store(true, std::memory_order_release);
  try {
    thread_ = start_named_thread("hvz-netwatch", [this] { run(); });
  } catch (const std::system_error& e) {
    watching_.store(false, std::memory_order_release);
    log::warn(kLogTarget, "network changes not watched; the adapters are read afresh every time",
              {log::field("error", e.what())});
  }
}

NetworkChangeWatch::~NetworkChangeWatch() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
  }
  if (socket_ >= 0) ::close(socket_);
  if (stop_ >= 0) ::close(stop_);
}

std::optional<std::uint64_t> NetworkChangeWatch::generation() const {
  if (!watching_.load(std::memory_order_acquire)) return std::nullopt;
  return generation_.load(std::memory_order_acquire);
}

void NetworkChangeWatch::run() {
  alignas(nlmsghdr) std::array<char, 16384> buf{};
  for (;;) {
    pollfd p[2] = {{socket_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((p[1].revents & POLLIN) != 0) return;
    bool changed = false;
    for (;;) {
      const ssize_t n = ::recv(socket_, buf.data(), buf.size(), 0);
      if (n > 0) {
        changed = true;
        continue;
      }
      // ENOBUFS: notifications were lost, which is a change of unknown extent all the same.
      if (n < 0 && errno == ENOBUFS) {
        changed = true;
        continue;
      }
      break;
    }
    if (changed) generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  // The watch failed: from now on every read is afresh.
  watching_.store(false, std::memory_order_release);
}

}  // namespace tervik::platform
