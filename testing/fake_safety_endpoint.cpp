#include "testing/fake_safety_endpoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace tervik::testing {

FakeSafetyEndpoint::FakeSafetyEndpoint() {
  listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  stop_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!listener_ || !stop_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_.get(), 16) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  set_switches({});
  thread_ = std::thread([this] { run(); });
}

FakeSafetyEndpoint::~FakeSafetyEndpoint() {
  const std::uint64_t one = 1;
  (void)::write(stop_.get(), &one, sizeof one);
  thread_.join();
}

std::string FakeSafetyEndpoint::url() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

void FakeSafetyEndpoint::set_reply(std::string raw) {
  std::lock_guard lock(mu_);
  reply_ = std::move(raw);
}

void FakeSafetyEndpoint::set_json(const std::string& body) {
  set_reply(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                        body.size(), body));
}

void FakeSafetyEndpoint::set_switches(const std::vector<Switch>& switches) {
  std::string list;
  for (const auto& s : switches) {
    if (!list.empty()) list += ",";
    list += fmt::format(R"({{"game_id":"{}","enabled":{},"reason":"{}","updated_at_ms":1700000000000}})", s.game_id,
                        s.enabled ? "true" : "false", s.reason);
  }
  set_json(fmt::format(R"({{"status":"ok","total_supported_titles":1,"active_killswitches_count":{},)"
                       R"("active_killswitches":[{}],"timestamp_ms":1700000000000}})",
                       switches.size(), list));
}

void FakeSafetyEndpoint::set_silent(bool silent) {
  std::lock_guard lock(mu_);
  silent_ = silent;
}

std::vector<std::string> FakeSafetyEndpoint::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FakeSafetyEndpoint::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void FakeSafetyEndpoint::run() {
  for (;;) {
    pollfd fds[] = {{stop_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents != 0) return;
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    // The request ends with an empty line; a peer that closes early ends it too.
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd in[] = {{stop_.get(), POLLIN, 0}, {conn.get(), POLLIN, 0}};
      if (::poll(in, 2, -1) < 0) continue;
      if (in[0].revents != 0) return;
      const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    std::string reply;
    bool silent = false;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      reply = reply_;
      silent = silent_;
      if (silent) held_.push_back(std::move(conn));
    }
    cv_.notify_all();
    if (silent) continue;
    std::size_t sent = 0;
    while (sent < reply.size()) {
      const ssize_t n = ::send(conn.get(), reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }
}

}  // namespace tervik::testing
