// The system's own facts behind LinuxNetSource: getifaddrs, /sys/class/net, the ethtool driver query and
// rtnetlink through libmnl. Nothing here sends a packet: the UDP socket is only connected.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <libmnl/libmnl.h>
#include <linux/ethtool.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/unique_fd.hpp"
#include "platform/adapter_list_linux.hpp"

namespace tervik::platform {
namespace fs = std::filesystem;
namespace {

std::error_code errno_code() {
  return {errno, std::generic_category()};
}

// A name that names one entry of /sys/class/net and nothing else.
bool is_plain_ifname(std::string_view name) {
  return !name.empty() && name.size() < IFNAMSIZ && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos;
}

std::optional<std::string> read_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<std::uint32_t> read_u32(const fs::path& p) {
  const auto line = read_line(p);
  if (!line) return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(line->data(), line->data() + line->size(), v);
  if (ec != std::errc{} || end == line->data()) return std::nullopt;
  return v;
}

std::string uevent_devtype(const fs::path& dir) {
  std::ifstream in(dir / "uevent");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("DEVTYPE=")) return line.substr(8);
  }
  return {};
}

// The driver as ethtool reports it; empty when the link does not say.
std::string ethtool_driver(std::string_view ifname) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq req{};
  std::memcpy(req.ifr_name, ifname.data(), ifname.size());
  req.ifr_data = reinterpret_cast<char*>(&info);
  if (::ioctl(fd.get(), SIOCETHTOOL, &req) != 0) return {};
  return std::string(info.driver, ::strnlen(info.driver, sizeof info.driver));
}

struct MnlSocketDeleter {
  void operator()(mnl_socket* s) const noexcept { mnl_socket_close(s); }
};
using MnlSocket = std::unique_ptr<mnl_socket, MnlSocketDeleter>;

std::expected<MnlSocket, std::error_code> open_route_socket() {
  MnlSocket nl(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!nl) return std::unexpected(errno_code());
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return std::unexpected(errno_code());
  return nl;
}

// Sends the request in `buf` and runs `cb` over every answer until the kernel ends it.
std::error_code exchange(mnl_socket* nl, std::vector<char>& buf, nlmsghdr* nlh, mnl_cb_t cb, void* data) {
  const unsigned seq = nlh->nlmsg_seq;
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return errno_code();
  const unsigned portid = mnl_socket_get_portid(nl);
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
    if (n < 0) return errno_code();
    const int r = mnl_cb_run(buf.data(), static_cast<std::size_t>(n), seq, portid, cb, data);
    if (r < 0) return errno_code();
    if (r == MNL_CB_STOP) return {};
    // MNL_CB_OK: a dump continues in the next datagram.
  }
}

struct RouteAttrs {
  std::uint32_t oif = 0;
  std::uint32_t gateway = 0;
  std::uint32_t table = 0;
  const nlattr* multipath = nullptr;
};

int route_attr(const nlattr* attr, void* data) {
  auto* out = static_cast<RouteAttrs*>(data);
  switch (mnl_attr_get_type(attr)) {
    case RTA_OIF:
      if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) out->oif = mnl_attr_get_u32(attr);
      break;
    case RTA_GATEWAY:
      if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) out->gateway = ntohl(mnl_attr_get_u32(attr));
      break;
    case RTA_TABLE:
      if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) out->table = mnl_attr_get_u32(attr);
      break;
    case RTA_MULTIPATH:
      out->multipath = attr;
      break;
    default:
      break;
  }
  return MNL_CB_OK;
}

int default_route_cb(const nlmsghdr* nlh, void* data) {
  auto* out = static_cast<std::vector<LinuxNetSource::DefaultRoute>*>(data);
  const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
  if (rtm->rtm_family != AF_INET || rtm->rtm_dst_len != 0 || rtm->rtm_type != RTN_UNICAST) return MNL_CB_OK;
  RouteAttrs a;
  a.table = rtm->rtm_table;
  mnl_attr_parse(nlh, sizeof(rtmsg), route_attr, &a);
  if (a.table != RT_TABLE_MAIN) return MNL_CB_OK;
  if (a.oif != 0) out->push_back({a.oif, a.gateway});
  if (a.multipath) {
    // Each next hop of a multipath route: its interface and its own gateway attribute.
    const auto* hop = static_cast<const rtnexthop*>(mnl_attr_get_payload(a.multipath));
    int left = static_cast<int>(mnl_attr_get_payload_len(a.multipath));
    while (RTNH_OK(hop, left)) {
      LinuxNetSource::DefaultRoute r{static_cast<std::uint32_t>(hop->rtnh_ifindex), 0};
      const int attrs_len = hop->rtnh_len - static_cast<int>(RTNH_LENGTH(0));
      const auto* attr = reinterpret_cast<const nlattr*>(RTNH_DATA(hop));
      int attr_left = attrs_len;
      while (mnl_attr_ok(attr, attr_left)) {
        if (mnl_attr_get_type(attr) == RTA_GATEWAY && mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) {
          r.gateway = ntohl(mnl_attr_get_u32(attr));
        }
        attr_left -= static_cast<int>(MNL_ALIGN(attr->nla_len));
        attr = mnl_attr_next(attr);
      }
      out->push_back(r);
      left -= RTNH_ALIGN(hop->rtnh_len);
      hop = RTNH_NEXT(hop);
    }
  }
  return MNL_CB_OK;
}

int route_oif_cb(const nlmsghdr* nlh, void* data) {
  RouteAttrs a;
  mnl_attr_parse(nlh, sizeof(rtmsg), route_attr, &a);
  *static_cast<std::uint32_t*>(data) = a.oif;
  return MNL_CB_STOP;  // a lookup has one answer and no end-of-dump message
}

class SystemNetSource final : public LinuxNetSource {
 public:
  std::expected<std::vector<AddressRow>, std::error_code> address_rows() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::unexpected(errno_code());
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);
    std::vector<AddressRow> rows;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_name) continue;
      AddressRow row{i->ifa_name, i->ifa_flags, std::nullopt};
      if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
        row.ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  std::optional<Link> link(std::string_view ifname) override {
    if (!is_plain_ifname(ifname)) return std::nullopt;
    const fs::path dir = fs::path("/sys/class/net") / std::string(ifname);
    Link l;
    const auto index = read_u32(dir / "ifindex");
    const auto type = read_u32(dir / "type");
    if (!index || !type) return std::nullopt;
    l.if_index = *index;
    l.arp_type = *type;
    l.operstate = read_line(dir / "operstate").value_or("");
    l.devtype = uevent_devtype(dir);
    l.driver = ethtool_driver(ifname);
    std::error_code ec;
    l.wireless = fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec);
    const fs::path real = fs::canonical(dir, ec);
    l.software = !ec && real.string().find("/devices/virtual/") != std::string::npos;
    return l;
  }

  std::expected<std::vector<DefaultRoute>, std::error_code> default_routes() override {
    auto nl = open_route_socket();
    if (!nl) return std::unexpected(nl.error());
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_GETROUTE;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nlh->nlmsg_seq = 1;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = AF_INET;
    std::vector<DefaultRoute> routes;
    if (const auto ec = exchange(nl->get(), buf, nlh, default_route_cb, &routes)) return std::unexpected(ec);
    return routes;
  }

  std::expected<std::uint32_t, std::error_code> route_oif(std::uint32_t dst) override {
    auto nl = open_route_socket();
    if (!nl) return std::unexpected(nl.error());
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_GETROUTE;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    nlh->nlmsg_seq = 1;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = AF_INET;
    rtm->rtm_dst_len = 32;
    mnl_attr_put_u32(nlh, RTA_DST, htonl(dst));
    std::uint32_t oif = 0;
    if (const auto ec = exchange(nl->get(), buf, nlh, route_oif_cb, &oif)) return std::unexpected(ec);
    return oif;
  }

  std::expected<std::uint32_t, std::error_code> udp_source_address(std::uint32_t dst, std::uint16_t port) override {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(errno_code());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(dst);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      return std::unexpected(errno_code());
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::unexpected(errno_code());
    if (local.sin_family != AF_INET)
      return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
    return ntohl(local.sin_addr.s_addr);
  }
};

}  // namespace

std::shared_ptr<LinuxNetSource> make_system_net_source() {
  return std::make_shared<SystemNetSource>();
}

}  // namespace tervik::platform
