#include "service/service_runtime.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <optional>

#include "common/blocking_executor.hpp"
#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "service/log_target.hpp"

namespace tervik::service {
namespace asio = boost::asio;

ServiceRuntime::ServiceRuntime(std::size_t worker_count)
    : worker_count_(worker_count),
      blocking_(std::make_shared<BlockingExecutor>(kBlockingThreads)),
      main_(1),
      workers_(static_cast<int>(worker_count)),
      workers_busy_(std::in_place, workers_.get_executor()),
      packets_busy_(std::in_place, packets_.get_executor()) {
  worker_threads_.reserve(worker_count);
  for (std::size_t i = 0; i < worker_count; ++i) {
    worker_threads_.push_back(start_named_thread("hvz-worker-" + std::to_string(i), [this] { workers_.run(); }));
  }
  // The capture loops run here, so a game's send wakes this thread directly: at a raised priority it would preempt
  // the game in the middle of that send, one more switch each way per datagram, which at a game's tick rate costs more
  // than the thread's own work. It keeps the normal priority the captures' own threads have.
  packet_thread_ = start_named_thread("hvz-packets", [this] { packets_.run(); });
}

ServiceRuntime::~ServiceRuntime() {
  // Tasks still running are dropped with the contexts, as the process ends: the threads leave after the handler
  // they are running, and what is still queued is destroyed.
  workers_busy_.reset();
  packets_busy_.reset();
  workers_.stop();
  packets_.stop();
  for (auto& t : worker_threads_) t.join();
  packet_thread_.join();
  // Others may share the blocking executor and outlive the runtime, but a job still running there hands its result
  // to one of these contexts when it ends: it must have ended before they go.
  blocking_->join();
  // The queued handlers go while both contexts exist, since what one holds may belong to the other.
  workers_.drop_pending();
  packets_.drop_pending();
  workers_.drop_pending();  // what the packet context's handlers posted there as they went
}

struct StopSignal::Impl {
  // The signals are taken over at construction, so one that arrives before anyone waits is queued by the
  // signal set instead of ending the process with the default action.
  explicit Impl(asio::any_io_executor e) : ex(std::move(e)), signals(std::in_place, ex) {
    signals->add(SIGINT, install_error);
    if (!install_error) signals->add(SIGTERM, install_error);
    if (install_error) signals.reset();
  }
  asio::any_io_executor ex;
  std::optional<asio::signal_set> signals;
  boost::system::error_code install_error;
  bool done = false;
};

StopSignal::StopSignal(asio::any_io_executor ex) : impl_(std::make_unique<Impl>(std::move(ex))) {}
StopSignal::~StopSignal() = default;

asio::awaitable<void> StopSignal::wait() {
  if (impl_->done) co_return;
  boost::system::error_code ec;
  auto& signals = impl_->signals;
  if (!signals) {
    if (impl_->install_error) {
      log::warn(kLogTarget, "cannot install Ctrl-C handler, waiting indefinitely",
                {log::field("error", impl_->install_error.message())});
    }
    // Serve until the process is ended from outside: a timer that never fires, still cancellable.
    asio::steady_timer forever(impl_->ex, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Released before anything else runs (also when cancelled): a second signal now has its default effect.
  signals.reset();
  if (ec) co_return;  // cancelled
  impl_->done = true;
  log::info(kLogTarget, "received Ctrl-C");
}

}  // namespace tervik::service
