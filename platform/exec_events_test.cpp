#include "platform/exec_events.hpp"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace tervik::platform {
namespace {

// One connector message as the kernel sends it.
std::vector<std::byte> event_message(std::uint32_t what, std::int32_t tgid, std::uint32_t idx = CN_IDX_PROC) {
  std::vector<std::byte> out(NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_event)));
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event)));
  h.nlmsg_type = NLMSG_DONE;
  cn_msg m{};
  m.id.idx = idx;
  m.id.val = CN_VAL_PROC;
  m.len = sizeof(proc_event);
  proc_event e{};
  e.what = static_cast<decltype(e.what)>(what);
  e.event_data.exec.process_pid = tgid + 1;
  e.event_data.exec.process_tgid = tgid;
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + NLMSG_HDRLEN, &m, sizeof m);
  std::memcpy(out.data() + NLMSG_HDRLEN + sizeof m, &e, sizeof e);
  return out;
}

TEST(ExecEvents, OnlyExecEventsOfTheProcessConnectorGiveTheirThreadGroup) {
  struct Row {
    const char* why;
    std::vector<std::byte> datagram;
    std::vector<std::uint32_t> pids;
  };
  auto two = event_message(proc_event::PROC_EVENT_EXEC, 41);
  const auto second = event_message(proc_event::PROC_EVENT_EXEC, 42);
  two.insert(two.end(), second.begin(), second.end());
  auto truncated = event_message(proc_event::PROC_EVENT_EXEC, 43);
  truncated.resize(NLMSG_HDRLEN + sizeof(cn_msg) + 8);
  auto overlong = event_message(proc_event::PROC_EVENT_EXEC, 44);
  overlong.resize(NLMSG_HDRLEN);  // the header claims more than there is
  const Row rows[] = {
      {"an exec", event_message(proc_event::PROC_EVENT_EXEC, 40), {40}},
      {"a fork", event_message(proc_event::PROC_EVENT_FORK, 40), {}},
      {"an exit", event_message(proc_event::PROC_EVENT_EXIT, 40), {}},
      {"another connector user", event_message(proc_event::PROC_EVENT_EXEC, 40, CN_IDX_PROC + 1), {}},
      {"two in one datagram", two, {41, 42}},
      {"cut inside the event", truncated, {}},
      {"shorter than its header says", overlong, {}},
      {"empty", {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    std::vector<std::uint32_t> pids;
    EXPECT_EQ(exec_pids_in(row.datagram, pids), row.pids.size());
    EXPECT_EQ(pids, row.pids);
  }
}

// Forks a child that execs /bin/true and waits for its exec event; the child's pid, or 0 when none came.
pid_t exec_seen(ExecEvents& events) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/true", "true", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<std::uint32_t> pids;
  pollfd p{events.fd(), POLLIN, 0};
  bool seen = false;
  // Other execs of the machine arrive too: read until the child's (a hang guard, not a timing).
  while (!seen && ::poll(&p, 1, 10'000) > 0) {
    (void)events.read(pids);
    seen = std::find(pids.begin(), pids.end(), static_cast<std::uint32_t>(child)) != pids.end();
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return seen ? child : 0;
}

TEST(ExecEvents, AProcessThatExecsIsToldWithItsPidFromAnyNetworkNamespace) {
  auto events = ExecEvents::open();
  if (!events) GTEST_SKIP() << "needs CAP_NET_ADMIN: " << events.error();
  EXPECT_NE(exec_seen(**events), 0);

  // From a network namespace of its own the connector does not answer: the subscription is made in the first one.
  std::string why;
  pid_t seen = 0;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      why = "unshare(CLONE_NEWNET) failed";
      return;
    }
    auto inner = ExecEvents::open();
    if (!inner) {
      why = inner.error();
      return;
    }
    seen = exec_seen(**inner);
  }).join();
  ASSERT_TRUE(why.empty()) << why;
  EXPECT_NE(seen, 0);
}

}  // namespace
}  // namespace tervik::platform
