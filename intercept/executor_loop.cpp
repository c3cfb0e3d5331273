#include "intercept/executor_loop.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace tervik::intercept {

ExecutorLoop::ExecutorLoop(const boost::asio::any_io_executor& executor, Pass pass, std::function<void()> ended)
    : pass_(std::move(pass)), ended_(std::move(ended)), watch_(executor) {}

std::shared_ptr<ExecutorLoop> ExecutorLoop::start(const boost::asio::any_io_executor& executor, int epoll_fd,
                                                  Pass pass, std::function<void()> ended) {
  auto loop = std::make_shared<ExecutorLoop>(executor, std::move(pass), std::move(ended));
  const int fd = ::fcntl(epoll_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "dup");
  loop->watch_.assign(fd);  // closes fd itself when the reactor refuses it
  loop->arm();
  return loop;
}

// Each wait re-arms the descriptor in the reactor, which looks at the set's readiness again: events that came while
// a pass ran are not lost to the edge the reactor watches for.
void ExecutorLoop::arm() {
  watch_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                    [self = shared_from_this()](const boost::system::error_code& ec) { self->ready(ec); });
}

void ExecutorLoop::ready(const boost::system::error_code& ec) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  if (ec || !pass_()) {
    stopped_ = true;
    boost::system::error_code ignored;
    watch_.close(ignored);
    if (ended_) ended_();
    return;
  }
  arm();
}

void ExecutorLoop::stop() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  boost::system::error_code ignored;
  watch_.close(ignored);  // the wait ends as aborted and finds the loop stopped
}

}  // namespace tervik::intercept
