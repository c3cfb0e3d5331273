#include "intercept/nft/policy_route.hpp"

#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace tervik::intercept {

namespace {

struct MnlClose {
  void operator()(mnl_socket* s) const noexcept { mnl_socket_close(s); }
};
using MnlSocket = std::unique_ptr<mnl_socket, MnlClose>;

std::string errno_text(int e) {
  return std::strerror(e);
}

// One netlink socket per call: nothing here is on a hot path, and a fresh socket lives in the namespace of the
// calling thread.
std::expected<MnlSocket, std::string> open_route_socket() {
  MnlSocket s(mnl_socket_open(NETLINK_ROUTE));
  if (!s) return std::unexpected(errno_text(errno));
  if (mnl_socket_bind(s.get(), 0, MNL_SOCKET_AUTOPID) < 0) return std::unexpected(errno_text(errno));
  return s;
}

// Sends one request and reads until its acknowledgement (or the end of a dump), calling `cb` for data messages.
// Returns the request's errno (0 on success).
int transact(mnl_socket* s, nlmsghdr* nlh, mnl_cb_t cb, void* data) {
  const unsigned portid = mnl_socket_get_portid(s);
  if (mnl_socket_sendto(s, nlh, nlh->nlmsg_len) < 0) return errno;
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(s, buf.data(), buf.size());
    if (n < 0) return errno;
    const int r = mnl_cb_run(buf.data(), static_cast<std::size_t>(n), nlh->nlmsg_seq, portid, cb, data);
    if (r == MNL_CB_ERROR) return errno;
    if (r == MNL_CB_STOP) return 0;
  }
}

nlmsghdr* start_message(char* buf, std::uint16_t type, std::uint16_t flags) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
  nlh->nlmsg_seq = static_cast<std::uint32_t>(std::time(nullptr));
  return nlh;
}

void put_rule(nlmsghdr* nlh, const PolicyRoute& r, bool with_mark) {
  auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
  frh->family = AF_INET;
  frh->action = FR_ACT_TO_TBL;
  frh->table = static_cast<std::uint8_t>(r.table < 256 ? r.table : std::uint32_t{RT_TABLE_UNSPEC});
  mnl_attr_put_u32(nlh, FRA_TABLE, r.table);
  mnl_attr_put_u32(nlh, FRA_PRIORITY, r.priority);
  if (with_mark) {
    mnl_attr_put_u32(nlh, FRA_FWMARK, r.fwmark);
    mnl_attr_put_u32(nlh, FRA_FWMASK, r.fwmask);
  }
}

void put_local_default(nlmsghdr* nlh, const PolicyRoute& r, unsigned lo_index) {
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  rtm->rtm_dst_len = 0;
  rtm->rtm_table = static_cast<std::uint8_t>(r.table < 256 ? r.table : std::uint32_t{RT_TABLE_UNSPEC});
  rtm->rtm_protocol = RTPROT_BOOT;
  rtm->rtm_scope = RT_SCOPE_HOST;
  rtm->rtm_type = RTN_LOCAL;
  mnl_attr_put_u32(nlh, RTA_TABLE, r.table);
  mnl_attr_put_u32(nlh, RTA_OIF, lo_index);
}

struct RuleSeen {
  std::uint32_t priority = 0;
  std::uint32_t table = 0;
  std::uint32_t fwmark = 0;
  std::uint32_t fwmask = 0;
  bool has_mark = false;
};

int collect_rule(const nlmsghdr* nlh, void* data) {
  auto* out = static_cast<std::vector<RuleSeen>*>(data);
  const auto* frh = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(nlh));
  if (frh->family != AF_INET) return MNL_CB_OK;
  RuleSeen seen;
  seen.table = frh->table;
  for (auto* attr = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(nlh, sizeof(fib_rule_hdr)));
       mnl_attr_ok(attr, static_cast<int>(static_cast<const char*>(mnl_nlmsg_get_payload_tail(nlh)) -
                                          reinterpret_cast<const char*>(attr)));
       attr = mnl_attr_next(attr)) {
    switch (mnl_attr_get_type(attr)) {
      case FRA_PRIORITY:
        seen.priority = mnl_attr_get_u32(attr);
        break;
      case FRA_TABLE:
        seen.table = mnl_attr_get_u32(attr);
        break;
      case FRA_FWMARK:
        seen.fwmark = mnl_attr_get_u32(attr);
        seen.has_mark = true;
        break;
      case FRA_FWMASK:
        seen.fwmask = mnl_attr_get_u32(attr);
        break;
      default:
        break;
    }
  }
  out->push_back(seen);
  return MNL_CB_OK;
}

std::expected<std::vector<RuleSeen>, std::string> dump_rules(mnl_socket* s) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = start_message(buf.data(), RTM_GETRULE, NLM_F_DUMP);
  auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
  frh->family = AF_INET;
  std::vector<RuleSeen> rules;
  if (const int e = transact(s, nlh, collect_rule, &rules); e != 0) return std::unexpected(errno_text(e));
  return rules;
}

}  // namespace

std::expected<void, std::string> add_policy_route(const PolicyRoute& route) {
  auto s = open_route_socket();
  if (!s) return std::unexpected(s.error());
  const unsigned lo = if_nametoindex("lo");
  if (lo == 0) return std::unexpected(errno_text(errno));
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);

  auto rules = dump_rules(s->get());
  if (!rules) return std::unexpected(rules.error());
  bool have_rule = false;
  for (const auto& r : *rules) {
    have_rule |= r.priority == route.priority && r.table == route.table && r.has_mark && r.fwmark == route.fwmark &&
                 r.fwmask == route.fwmask;
  }
  if (!have_rule) {
    nlmsghdr* nlh = start_message(buf.data(), RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL);
    put_rule(nlh, route, true);
    if (const int e = transact(s->get(), nlh, nullptr, nullptr); e != 0 && e != EEXIST)
      return std::unexpected(errno_text(e));
  }
  nlmsghdr* nlh = start_message(buf.data(), RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE);
  put_local_default(nlh, route, lo);
  if (const int e = transact(s->get(), nlh, nullptr, nullptr); e != 0) return std::unexpected(errno_text(e));
  return {};
}

std::expected<std::size_t, std::string> remove_policy_route(const PolicyRoute& route) {
  auto s = open_route_socket();
  if (!s) return std::unexpected(s.error());
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  std::size_t removed = 0;

  auto rules = dump_rules(s->get());
  if (!rules) return std::unexpected(rules.error());
  for (const auto& r : *rules) {
    if (r.priority != route.priority || r.table != route.table) continue;
    nlmsghdr* nlh = start_message(buf.data(), RTM_DELRULE, 0);
    PolicyRoute exact{r.fwmark, r.fwmask, r.table, r.priority};
    put_rule(nlh, exact, r.has_mark);
    const int e = transact(s->get(), nlh, nullptr, nullptr);
    if (e == 0)
      ++removed;
    else if (e != ENOENT)
      return std::unexpected(errno_text(e));
  }
  // The table holds only the one local default route we put there.
  const unsigned lo = if_nametoindex("lo");
  nlmsghdr* nlh = start_message(buf.data(), RTM_DELROUTE, 0);
  put_local_default(nlh, route, lo);
  const int e = transact(s->get(), nlh, nullptr, nullptr);
  if (e == 0)
    ++removed;
  else if (e != ESRCH && e != ENOENT)
    return std::unexpected(errno_text(e));
  return removed;
}

std::expected<std::string, std::string> list_policy_rules(std::uint32_t priority) {
  auto s = open_route_socket();
  if (!s) return std::unexpected(s.error());
  auto rules = dump_rules(s->get());
  if (!rules) return std::unexpected(rules.error());
  std::string out;
  for (const auto& r : *rules) {
    if (r.priority != priority) continue;
    if (!out.empty()) out += '\n';
    out += fmt::format("{}: from all", r.priority);
    if (r.has_mark) out += fmt::format(" fwmark {:#x}/{:#x}", r.fwmark, r.fwmask);
    out += fmt::format(" lookup {}", r.table);
  }
  return out;
}

}  // namespace tervik::intercept
