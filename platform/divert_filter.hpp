#pragma once
// The filter language of the simulated divert engine: the subset the service writes (boolean tests joined with
// and/or/!, parentheses, comparisons of ports, addresses, events and process ids). A text outside the subset, or a
// field that does not exist on the handle's layer, is refused as the real engine refuses it: invalid parameter.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/divert_address.hpp"

namespace tervik::platform {

/// What a filter can test about one packet or event. Absent facts make every comparison on them false.
struct FilterFacts {
  bool outbound = false;
  bool loopback = false;
  bool impostor = false;
  bool ipv4 = false;
  bool ipv6 = false;
  bool udp = false;
  bool tcp = false;
  bool fragment = false;
  bool has_ip = false;     // NETWORK: an IPv4 header was parsed
  bool has_ports = false;  // NETWORK: a UDP header was parsed
  std::uint32_t ip_src = 0, ip_dst = 0;
  std::uint16_t src_port = 0, dst_port = 0;
  std::uint32_t if_idx = 0, sub_if_idx = 0;
  // FLOW and SOCKET
  std::uint8_t event = 0;
  std::uint32_t process_id = 0;
  std::uint64_t endpoint_id = 0;
  std::uint32_t local_addr = 0, remote_addr = 0;
  std::uint16_t local_port = 0, remote_port = 0;
  std::uint8_t protocol = 0;
};

/// Facts of a NETWORK-layer packet (raw IPv4 bytes) seen with the given address flags.
[[nodiscard]] FilterFacts network_facts(const std::uint8_t* packet, std::size_t length, const DivertAddress& addr);
/// Facts of a FLOW or SOCKET event record.
[[nodiscard]] FilterFacts event_facts(const DivertAddress& addr);

struct FilterError {
  std::string reason;  // for tests and logs; the engine reports only ERROR_INVALID_PARAMETER
};

class DivertFilter {
 public:
  /// Compiles a filter for a layer. Errors: unknown token or field, a field the layer lacks, bad syntax.
  [[nodiscard]] static std::expected<DivertFilter, FilterError> compile(std::string_view text, DivertLayer layer);

  [[nodiscard]] bool matches(const FilterFacts& facts) const;
  /// Number of comparisons on the local source port (udp.SrcPort) in the text.
  [[nodiscard]] std::size_t src_port_tests() const noexcept { return src_port_tests_; }
  [[nodiscard]] std::size_t tests() const noexcept { return tests_; }

  enum class Op : std::uint8_t { Eq, Ne, Lt, Gt, Le, Ge };
  enum class Field : std::uint8_t {
    True, False, Outbound, Inbound, Loopback, Impostor, Ip, Ipv6, Udp, Tcp, Fragment,
    IpSrcAddr, IpDstAddr, UdpSrcPort, UdpDstPort, IfIdx, SubIfIdx,
    Event, ProcessId, EndpointId, LocalAddr, RemoteAddr, LocalPort, RemotePort, Protocol,
  };
  struct Node {
    enum class Kind : std::uint8_t { And, Or, Not, Test, Compare } kind;
    Field field = Field::True;
    Op op = Op::Eq;
    std::uint64_t value = 0;
    int lhs = -1, rhs = -1;
  };

 private:
  [[nodiscard]] bool eval(int node, const FilterFacts& facts) const;
  std::vector<Node> nodes_;
  int root_ = -1;
  std::size_t src_port_tests_ = 0;
  std::size_t tests_ = 0;
  friend class FilterParser;
};

}  // namespace tervik::platform
