#include "testing/scripted_pipe_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tervik::testing {
namespace {

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "scripted server: path too long\n");
    std::abort();
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

ScriptedPipeServer::ScriptedPipeServer(std::string path) : path_(std::move(path)) {
  const sockaddr_un addr = address_of(path_);
  ::unlink(path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A queue of one: a single connection nobody accepts makes the next connect fail with EAGAIN.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 0) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    std::perror("scripted server");
    std::abort();
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedPipeServer::~ScriptedPipeServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  (void)!::write(wake_[1], "x", 1);
  acceptor_.join();
  for (auto& t : workers_) t.join();
  if (filler_fd_ >= 0) ::close(filler_fd_);
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(path_.c_str());
}

void ScriptedPipeServer::push(Step step) {
  std::lock_guard lock(mutex_);
  steps_.push_back(std::move(step));
}

void ScriptedPipeServer::set_default(Step step) {
  std::lock_guard lock(mutex_);
  default_step_ = std::move(step);
}

void ScriptedPipeServer::set_responder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void ScriptedPipeServer::fill_queue() {
  if (filler_fd_ >= 0) return;
  const sockaddr_un addr = address_of(path_);
  filler_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (::connect(filler_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("scripted server: filling the queue");
    std::abort();
  }
}

void ScriptedPipeServer::set_busy(bool busy) {
  {
    std::lock_guard lock(mutex_);
    busy_ = busy;
    if (busy) fill_queue();
  }
  (void)!::write(wake_[1], "x", 1);
}

std::vector<std::string> ScriptedPipeServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t ScriptedPipeServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

void ScriptedPipeServer::accept_loop() {
  while (true) {
    bool busy;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      busy = busy_;
    }
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listen_fd_, static_cast<short>(busy ? 0 : POLLIN), 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      char buf[16];
      (void)!::read(wake_[0], buf, sizeof buf);
      continue;
    }
    if (!(fds[1].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Step step;
    {
      std::lock_guard lock(mutex_);
      if (filler_fd_ >= 0) {
        // The first connection after a busy spell is our own queue filler.
        ::close(filler_fd_);
        filler_fd_ = -1;
        ::close(fd);
        continue;
      }
      ++connections_;
      if (steps_.empty()) {
        step = default_step_;
      } else {
        step = std::move(steps_.front());
        steps_.pop_front();
      }
      workers_.emplace_back([this, fd, step] { serve(fd, step); });
    }
  }
}

void ScriptedPipeServer::serve(int fd, Step step) {
  Responder responder;
  {
    std::lock_guard lock(mutex_);
    responder = responder_;
  }
  if (step.read_request || responder) {
    std::string line;
    char c;
    while (true) {
      const ssize_t n = ::recv(fd, &c, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      line.push_back(c);
    }
    if (responder) step.reply = responder(line);
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(line));
  }
  {
    std::unique_lock lock(mutex_);
    if (stopping_cv_.wait_for(lock, step.delay, [this] { return stopping_; })) {
      ::close(fd);
      return;
    }
  }
  write_all(fd, step.reply);
  ::close(fd);
}

}  // namespace tervik::testing
