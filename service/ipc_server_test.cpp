#include "service/ipc_server.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "common/wakeup.hpp"
#include "testing/unix_line_client.hpp"
#include "testing/wait.hpp"

namespace tervik::service {
namespace {
namespace asio = boost::asio;
using tervik::testing::UnixLineClient;

// Far more than a Unix socket's send buffer holds, so the reply cannot be written in one go.
constexpr std::size_t kHugeReply = 8 << 20;

std::string thread_text(std::thread::id id) {
  std::ostringstream out;
  out << id;
  return out.str();
}

// Answers "auth" as a good token, "bye" by closing, "slow" once the test lets it, "thread" with the thread it runs
// on, anything else by echoing it.
class EchoHandler final : public IpcFrameHandler {
 public:
  /// Raised when a "slow" request reaches the handler.
  testing::EventCount slow_started;
  /// Lets every "slow" request, waiting or still to come, be answered.
  void release_slow() {
    released_.store(true);
    release_.notify();
  }

  asio::awaitable<Reply> handle_frame(std::string frame) override {
    if (frame == "auth") co_return Reply{"authed", false, true};
    if (frame == "thread") co_return Reply{thread_text(std::this_thread::get_id()), false, false};
    if (frame == "huge") co_return Reply{std::string(kHugeReply, 'h'), false, false};
    if (frame == "bye") co_return Reply{"closing", true, false};
    if (frame == "slow") {
      slow_started.raise();
      for (;;) {
        const std::uint64_t seen = release_.count();
        if (released_.load()) break;
        // Ended as a cancelled timer would end it: the connection's task stops here.
        if (!co_await release_.wait(seen)) throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
    co_return Reply{"echo:" + frame, false, false};
  }
  std::string failure_line(const ConnectionFailure& f) override {
    switch (f.kind) {
      case ConnectionFailure::Kind::kFrameTooLarge:
        return "too_large:" + std::to_string(f.max_frame_len);
      case ConnectionFailure::Kind::kPeerRejected:
        return "peer_rejected:" + std::to_string(f.uid);
      case ConnectionFailure::Kind::kIo:
        return "io";
    }
    return "?";
  }
  std::string failure_text(const ConnectionFailure& f) override { return failure_line(f); }

 private:
  std::atomic<bool> released_{false};
  Wakeup release_;
};

std::string short_temp_dir() {
  std::string tmpl = "/tmp/tvk-ipc-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// Waits until the server has read every byte `c` sent (bounded, as a guard against a hang only).
bool server_took_all_sent(const UnixLineClient& c) {
  return testing::eventually([&] {
    int unread = 0;
    return ::ioctl(c.fd(), SIOCOUTQ, &unread) == 0 && unread == 0;
  });
}

// The names of this process's threads that serve IPC connections.
std::vector<std::string> ipc_thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with("hvz-ipc-")) names.push_back(name);
  }
  return names;
}

class IpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = short_temp_dir();
    path_ = dir_ + "/svc.sock";
    ctx_ = std::make_shared<IpcServerContext>();
    ctx_->handler = echo_;
    ctx_->max_frame_len = 64;
    ctx_->own_uid = ::getuid();
    ctx_->events = std::make_shared<EventBroadcast<IpcEventLine>>(kIpcEventCapacity);
  }

  void TearDown() override {
    stop();
    std::filesystem::remove_all(dir_);
  }

  void start() {
    auto server = IpcServer::bind(main_.get_executor(), path_, ctx_);
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
    asio::co_spawn(main_, server_->accept_loop(),
                   asio::bind_cancellation_slot(stop_signal_.slot(), [this](std::exception_ptr, auto result) {
                     loop_result_.set_value(result.has_value() ? std::error_code{} : result.error());
                   }));
    main_thread_ = std::thread([this] { main_.run(); });
  }

  // Stops the accept loop the way the service does: cancel it, then end every connection.
  void stop() {
    if (!main_thread_.joinable()) return;
    asio::post(main_, [this] { stop_signal_.emit(asio::cancellation_type::all); });
    loop_result_.get_future().wait();
    server_->cancel_connections();
    main_.stop();
    main_thread_.join();
    server_.reset();
  }

  UnixLineClient connect() {
    auto c = UnixLineClient::connect(path_);
    if (!c) ADD_FAILURE() << "connect failed: " << std::strerror(UnixLineClient::last_errno());
    return std::move(*c);
  }

  std::string dir_;
  std::string path_;
  std::shared_ptr<IpcServerContext> ctx_;
  std::shared_ptr<EchoHandler> echo_ = std::make_shared<EchoHandler>();
  asio::io_context main_;
  asio::thread_pool workers_{2};
  std::unique_ptr<IpcServer> server_;
  asio::cancellation_signal stop_signal_;
  std::promise<std::error_code> loop_result_;
  std::thread main_thread_;
};

TEST_F(IpcServerTest, TwoClientsAtOnceAreBothServed) {
  start();
  auto a = connect();
  auto b = connect();
  // a's request is held in its handler; b is answered meanwhile, so the two run in tasks of their own.
  ASSERT_TRUE(a.send("slow\n"));
  ASSERT_TRUE(echo_->slow_started.wait_for(1));
  ASSERT_TRUE(b.send("hello\n"));
  EXPECT_EQ(b.read_line(), "echo:hello");
  echo_->release_slow();
  EXPECT_EQ(a.read_line(), "echo:slow");
  ASSERT_TRUE(a.send("x\ny\n"));
  EXPECT_EQ(a.read_line(), "echo:x");
  EXPECT_EQ(a.read_line(), "echo:y");
}

// Each connection is served on one of the server's connection threads for its whole life, never on the thread
// that accepts, and the connections are spread over all of them.
TEST_F(IpcServerTest, EachConnectionStaysOnOneOfTheServersConnectionThreads) {
  start();
  std::set<std::string> connection_threads;
  for (const auto& executor : server_->connection_executors()) {
    std::promise<std::string> id;
    asio::post(executor, [&] { id.set_value(thread_text(std::this_thread::get_id())); });
    connection_threads.insert(id.get_future().get());
  }
  ASSERT_EQ(connection_threads.size(), kIpcConnectionThreads);
  std::promise<std::string> accept_thread;
  asio::post(main_, [&] { accept_thread.set_value(thread_text(std::this_thread::get_id())); });
  EXPECT_FALSE(connection_threads.contains(accept_thread.get_future().get()));

  std::vector<UnixLineClient> clients;
  for (std::size_t i = 0; i < 2 * kIpcConnectionThreads; ++i) clients.push_back(connect());
  std::set<std::string> used;
  for (auto& c : clients) {
    ASSERT_TRUE(c.send("thread\nthread\n"));
    const auto first = c.read_line();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(c.read_line(), first);
    EXPECT_TRUE(connection_threads.contains(*first)) << *first;
    used.insert(*first);
  }
  EXPECT_EQ(used, connection_threads);
}

TEST_F(IpcServerTest, FramingOverTheSocket) {
  start();
  auto c = connect();
  ASSERT_TRUE(c.send("a\r\n\n   \r\nb"));
  EXPECT_EQ(c.read_line(), "echo:a");
  c.shutdown_write();  // the unterminated last line is still answered
  EXPECT_EQ(c.read_line(), "echo:b");
  EXPECT_TRUE(c.closed_by_peer());

  auto big = connect();
  ASSERT_TRUE(big.send(std::string(64, 'x') + "\n"));
  EXPECT_EQ(big.read_line(), "echo:" + std::string(64, 'x'));
  ASSERT_TRUE(big.send(std::string(65, 'x') + "\nnever read\n"));
  EXPECT_EQ(big.read_line(), "too_large:64");
  EXPECT_TRUE(big.closed_by_peer());
}

// A reply the socket cannot take at once is finished when the client reads it, and the connection goes on.
TEST_F(IpcServerTest, AReplyLargerThanTheSocketBufferArrivesWhole) {
  start();
  auto c = connect();
  ASSERT_TRUE(c.send("huge\nafter\n"));
  const auto huge = c.read_line();
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->size(), kHugeReply);
  EXPECT_EQ(huge->find_first_not_of('h'), std::string::npos);
  EXPECT_EQ(c.read_line(), "echo:after");
}

TEST_F(IpcServerTest, HandlerCloseEndsTheConnectionAfterItsReply) {
  start();
  auto c = connect();
  ASSERT_TRUE(c.send("bye\nafter\n"));
  EXPECT_EQ(c.read_line(), "closing");
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(IpcServerTest, EventsReachOnlyAuthenticatedIdleClientsAndNeverInsideReplies) {
  start();
  auto anon = connect();
  auto authed = connect();
  ASSERT_TRUE(authed.send("auth\n"));
  EXPECT_EQ(authed.read_line(), "authed");
  ASSERT_TRUE(anon.send("hi\n"));
  EXPECT_EQ(anon.read_line(), "echo:hi");

  ctx_->events->publish(std::make_shared<const std::string>("event-1"));
  EXPECT_EQ(authed.read_line(), "event-1");

  // A request line arriving in two pieces with an event between them is answered after the event.
  ASSERT_TRUE(authed.send("par"));
  ASSERT_TRUE(server_took_all_sent(authed));
  ctx_->events->publish(std::make_shared<const std::string>("event-2"));
  EXPECT_EQ(authed.read_line(), "event-2");
  ASSERT_TRUE(authed.send("t\n"));
  EXPECT_EQ(authed.read_line(), "echo:part");

  // The client that never showed a token gets its reply and no event line.
  ASSERT_TRUE(anon.send("again\n"));
  EXPECT_EQ(anon.read_line(), "echo:again");
}

TEST_F(IpcServerTest, SecondServerOnTheSameSocketFailsAndStaleSocketIsReplaced) {
  start();
  auto second = IpcServer::bind(main_.get_executor(), path_, ctx_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), std::make_error_code(std::errc::address_in_use));
  stop();
  EXPECT_FALSE(std::filesystem::exists(path_)) << "an orderly stop removes the socket file";

  // A socket file nobody listens on, as a killed service leaves it.
  {
    auto stale = bind_ipc_listener(path_);
    ASSERT_TRUE(stale.has_value());
    const int fd = stale->release_fd();
    ::close(fd);
    // Keep the file: move the listener's identity away so its destructor does not remove it.
    std::filesystem::rename(path_, path_ + ".keep");
  }
  std::filesystem::rename(path_ + ".keep", path_);
  ASSERT_TRUE(std::filesystem::is_socket(path_));
  auto replaced = bind_ipc_listener(path_);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message();

  // Something that is not a socket is never removed.
  replaced = std::unexpected(std::error_code{});
  const std::string plain = dir_ + "/plain";
  std::FILE* f = std::fopen(plain.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  auto refused = bind_ipc_listener(plain);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), std::make_error_code(std::errc::address_in_use));
  EXPECT_TRUE(std::filesystem::is_regular_file(plain));
}

// The lock file lives as long as its owner: a failed bind and a stop remove it. A process that opened the old
// lock file before it went and locks it afterwards holds a lock on nothing: the next bind takes a new file.
TEST_F(IpcServerTest, TheLockFileGoesWithItsOwner) {
  const std::string lock = path_ + ".lock";
  const std::string plain = dir_ + "/plain";
  std::FILE* f = std::fopen(plain.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  ASSERT_FALSE(bind_ipc_listener(plain).has_value());
  EXPECT_FALSE(std::filesystem::exists(plain + ".lock")) << "a bind that failed leaves no lock file";

  int late = -1;
  {
    auto first = bind_ipc_listener(path_);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_TRUE(std::filesystem::exists(lock));
    late = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);  // opened while the first one holds it
    ASSERT_GE(late, 0);
    EXPECT_FALSE(bind_ipc_listener(path_).has_value()) << "held: a second owner is refused";
  }
  EXPECT_FALSE(std::filesystem::exists(lock)) << "the stop removes the lock file";
  ASSERT_EQ(::flock(late, LOCK_EX | LOCK_NB), 0) << "the late opener locks the removed file";
  auto second = bind_ipc_listener(path_);
  ASSERT_TRUE(second.has_value()) << "a lock on a removed file keeps nobody out";
  EXPECT_TRUE(std::filesystem::exists(lock));
  ::close(late);
}

TEST(IpcPeerCheck, AdmissionRules) {
  IpcServerContext ctx;
  ctx.own_uid = 1000;
  EXPECT_TRUE(peer_uid_admitted(ctx, 4242)) << "an empty list admits every local user";
  ctx.allowed_peer_uids = {2000};
  struct Row {
    std::uint32_t uid;
    bool admitted;
  };
  for (const Row& r : {Row{1000, true}, Row{0, true}, Row{2000, true}, Row{2001, false}, Row{4242, false}}) {
    SCOPED_TRACE(r.uid);
    EXPECT_EQ(peer_uid_admitted(ctx, r.uid), r.admitted);
  }
}

TEST_F(IpcServerTest, UnlistedPeerIsRejectedAndClosed) {
  std::uint32_t peer_uid = ::getuid();
  if (peer_uid == 0) {
    peer_uid = 65534;  // run the client as nobody; root itself is always admitted
    ::chmod(dir_.c_str(), 0755);
    ctx_->allowed_peer_uids = {12345};
  } else {
    ctx_->own_uid = peer_uid + 1;  // pretend the service runs as someone else
    ctx_->allowed_peer_uids = {peer_uid + 2};
  }
  start();

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::getuid() == 0 && ::setuid(peer_uid) != 0) ::_exit(3);
    auto c = UnixLineClient::connect(path_);
    if (!c) ::_exit(4);
    c->send("hello\n");
    auto line = c->read_line();
    const bool closed = c->closed_by_peer();
    std::string report = line.value_or("<none>") + (closed ? "|closed" : "|open");
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buf[256];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(report, "peer_rejected:" + std::to_string(peer_uid) + "|closed");

  // The service's own user is still served.
  auto own = connect();
  if (::getuid() != 0) GTEST_SKIP() << "own-uid service check needs the real service uid";
  ASSERT_TRUE(own.send("hi\n"));
  EXPECT_EQ(own.read_line(), "echo:hi");
}

TEST_F(IpcServerTest, StopClosesConnectedClientsWithoutReply) {
  start();
  auto c = connect();
  ASSERT_TRUE(c.send("hi\n"));
  EXPECT_EQ(c.read_line(), "echo:hi");
  ASSERT_TRUE(c.send("slow\n"));
  ASSERT_TRUE(echo_->slow_started.wait_for(1)) << "the request is inside its handler";
  stop();
  EXPECT_EQ(c.read_line(), std::nullopt);
}

// The stop the service uses: every connection task is ended and awaited, so none is left when it returns, and
// a client connecting afterwards is not served.
TEST_F(IpcServerTest, StoppingTheConnectionsWaitsForEveryTask) {
  start();
  auto a = connect();
  auto b = connect();
  ASSERT_TRUE(a.send("hi\n"));
  EXPECT_EQ(a.read_line(), "echo:hi");
  ASSERT_TRUE(b.send("hi\n"));
  EXPECT_EQ(b.read_line(), "echo:hi");
  EXPECT_EQ(server_->connection_count(), 2u);

  std::promise<std::size_t> left;
  asio::co_spawn(
      main_,
      [this]() -> asio::awaitable<std::size_t> {
        co_await server_->stop_connections();
        co_return server_->connection_count();
      },
      [&](std::exception_ptr, std::size_t n) { left.set_value(n); });
  EXPECT_EQ(left.get_future().get(), 0u);
  EXPECT_TRUE(a.closed_by_peer());
  EXPECT_TRUE(b.closed_by_peer());

  auto late = connect();  // the accept loop still runs; the connection is refused a task and closes
  EXPECT_TRUE(late.closed_by_peer());
}

// The service's stop with a client that asked for more than its socket holds and never reads: the write waiting
// on that client ends, and the server joins its connection threads rather than leaving them running.
TEST_F(IpcServerTest, StopJoinsTheConnectionThreadsEvenWithAClientThatNeverReads) {
  start();
  // Each connection thread names itself once it runs.
  EXPECT_TRUE(testing::eventually([&] { return ipc_thread_names().size() == kIpcConnectionThreads; }));
  auto c = connect();
  ASSERT_TRUE(c.send("huge\n"));
  // The first part of the reply has arrived: the rest waits for a client that does not read.
  ASSERT_TRUE(testing::eventually([&] {
    int queued = 0;
    return ::ioctl(c.fd(), FIONREAD, &queued) == 0 && queued > 0;
  }));
  EXPECT_EQ(server_->connection_count(), 1u);

  std::promise<void> stopped;
  asio::co_spawn(main_, server_->stop_connections(), [&](std::exception_ptr) { stopped.set_value(); });
  stopped.get_future().get();
  EXPECT_EQ(server_->connection_count(), 0u);
  stop();  // the server goes: its threads are joined
  EXPECT_TRUE(ipc_thread_names().empty());
}

}  // namespace
}  // namespace tervik::service
