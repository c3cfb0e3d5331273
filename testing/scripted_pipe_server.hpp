#pragma once
// A scripted stand-in for the service's IPC socket: a real Unix-domain socket server that answers each
// connection as the test tells it, and can play a service whose listen queue is full.
//
// Each accepted connection takes the next queued Step (or the default step): it reads one request line (when
// `read_request`), waits `delay`, writes `reply` exactly as given (no line feed added) and closes. Requests
// are recorded without their line feed. With a responder set, every connection reads its request and writes
// what the responder answers for it instead (an empty answer closes without a reply).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tervik::testing {

class ScriptedPipeServer {
 public:
  struct Step {
    std::string reply;
    std::chrono::milliseconds delay{0};
    bool read_request = true;
  };

  /// Listens at `path` (a short path in a temp folder). Aborts the test program when it cannot.
  explicit ScriptedPipeServer(std::string path);
  ~ScriptedPipeServer();
  ScriptedPipeServer(const ScriptedPipeServer&) = delete;
  ScriptedPipeServer& operator=(const ScriptedPipeServer&) = delete;

  using Responder = std::function<std::string(const std::string& request)>;

  void push(Step step);
  void set_default(Step step);
  /// Called on the connection's own thread, possibly on several at once.
  void set_responder(Responder responder);
  /// While busy, nothing is accepted and the listen queue is kept full: connects fail with EAGAIN.
  void set_busy(bool busy);

  [[nodiscard]] std::vector<std::string> requests() const;
  [[nodiscard]] std::size_t connections() const;
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

 private:
  void accept_loop();
  void serve(int fd, Step step);
  void fill_queue();

  std::string path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int filler_fd_ = -1;

  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  bool busy_ = false;
  std::deque<Step> steps_;
  Step default_step_;
  Responder responder_;
  std::vector<std::string> requests_;
  std::size_t connections_ = 0;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tervik::testing
