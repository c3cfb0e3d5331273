#pragma once
// Worker threads for work that may block: nftables transactions, libcurl easy handles, /proc scans, file
// writes. The runtime's threads only wait for such work, never run it, and no lock is held while it runs.
//
// The threads run an io_context rather than an Asio thread_pool so that they are ours to start, and so to name
// ("hvz-blocking-N"): a thread_pool starts unnamed threads of its own.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/thread_name.hpp"

namespace tervik {

class BlockingExecutor {
 public:
  explicit BlockingExecutor(std::size_t threads)
      : pool_(static_cast<int>(threads)), busy_(boost::asio::make_work_guard(pool_)) {
    threads_.reserve(threads);
    try {
      for (std::size_t i = 0; i < threads; ++i) {
        threads_.push_back(start_named_thread("hvz-blocking-" + std::to_string(i), [this] { pool_.run(); }));
      }
    } catch (...) {
      stop_and_join();  // the threads that did start
      throw;
    }
  }
  /// Waits for the work already handed over, then joins the threads.
  ~BlockingExecutor() { stop_and_join(); }
  /// The same before the executor goes: work handed over later never runs. The owner of the contexts callers
  /// resume on calls it before those contexts go, since a job that ends hands its result to one of them.
  void join() { stop_and_join(); }
  BlockingExecutor(const BlockingExecutor&) = delete;
  BlockingExecutor& operator=(const BlockingExecutor&) = delete;

  /// Runs `fn` on one of the worker threads and resumes the caller on its own executor with the result (an
  /// exception `fn` throws is rethrown there). The work runs to its end: a cancellation of the caller takes
  /// effect at the caller's next wait after it.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn);

 private:
  // The io_context executor under a caller's strand; nullopt when the caller is on no strand of an io_context.
  static std::optional<boost::asio::io_context::executor_type> context_executor(
      const boost::asio::any_io_executor& caller) {
    namespace asio = boost::asio;
    if (const auto* s = caller.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
    if (const auto* s = caller.target<asio::strand<asio::any_io_executor>>()) {
      const asio::any_io_executor inner = s->get_inner_executor();
      if (const auto* e = inner.target<asio::io_context::executor_type>()) return *e;
    }
    return std::nullopt;
  }

  void stop_and_join() {
    busy_.reset();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  boost::asio::io_context pool_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy_;
  std::vector<std::thread> threads_;
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> BlockingExecutor::run_blocking(F fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  // Both live in this frame, which stays suspended until the worker has handed the result back.
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  std::exception_ptr failure;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, &fn, &result, &failure](auto handler) {
        // The caller's context keeps running while its only pending work is on this pool.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool_, [&fn, &result, &failure, handler = std::move(handler), work = std::move(work)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              result = true;
            } else {
              result.emplace(fn());
            }
          } catch (...) {
            failure = std::current_exception();
          }
          // Once the caller resumes it may end its context at once, so nothing this thread still holds after
          // the post may refer to it. A strand's executor would (its state unlinks itself from the context's
          // strand service when the last copy goes), so a caller on a strand gets the result through its context's
          // own executor, a plain pointer, and from there through its strand on the context's thread.
          const auto plain = context_executor(asio::get_associated_executor(handler));
          if (plain) {
            asio::post(*plain, [handler = std::move(handler), work = std::move(work)]() mutable {
              auto caller = asio::get_associated_executor(handler);
              asio::post(caller,
                         [handler = std::move(handler), work = std::move(work)]() mutable { std::move(handler)(); });
            });
          } else {
            auto caller = asio::prefer(work.get_executor(), asio::execution::outstanding_work.untracked);
            asio::post(caller,
                       [handler = std::move(handler), work = std::move(work)]() mutable { std::move(handler)(); });
          }
        });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace tervik
