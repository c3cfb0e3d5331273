#pragma once
// The adapter list on Linux: getifaddrs for the interfaces and their IPv4 addresses, /sys/class/net and the
// driver for each interface's kind and state, an rtnetlink dump for the default routes and an rtnetlink lookup
// for the interface that reaches an address.
//
// Software links (loopback, tunnels, bridges, veth pairs and the like) are left out, as virtual adapters are:
// they never carry a relay path of their own. The interface that carries a default route is never left out
// (in a container or a VM it is often a veth), loopback excepted.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/adapter_list.hpp"

namespace tervik::platform {

/// The system facts the list is built from; tests hand in tables instead.
class LinuxNetSource {
 public:
  /// One getifaddrs row: every interface has rows of other families too, which carry no address here.
  struct AddressRow {
    std::string ifname;
    unsigned flags = 0;  // IFF_*
    std::optional<std::uint32_t> ipv4;
  };
  /// What /sys/class/net/<name> and the driver tell of one interface.
  struct Link {
    std::uint32_t if_index = 0;
    std::uint32_t arp_type = 0;  // ARPHRD_*
    std::string operstate;       // "up", "down", "unknown", ...
    std::string devtype;         // DEVTYPE of the uevent: "wlan", "wwan", "bridge", ...
    std::string driver;
    bool wireless = false;  // has wireless extensions or a phy80211 link
    bool software = false;  // a device of the kernel's own (under /sys/devices/virtual)
  };
  /// A route of the main table with prefix length 0; gateway 0 when it has none.
  struct DefaultRoute {
    std::uint32_t oif = 0;
    std::uint32_t gateway = 0;
  };

  virtual ~LinuxNetSource() = default;
  [[nodiscard]] virtual std::expected<std::vector<AddressRow>, std::error_code> address_rows() = 0;
  /// None when the interface has gone.
  [[nodiscard]] virtual std::optional<Link> link(std::string_view ifname) = 0;
  [[nodiscard]] virtual std::expected<std::vector<DefaultRoute>, std::error_code> default_routes() = 0;
  [[nodiscard]] virtual std::expected<std::uint32_t, std::error_code> route_oif(std::uint32_t dst) = 0;
  [[nodiscard]] virtual std::expected<std::uint32_t, std::error_code> udp_source_address(std::uint32_t dst,
                                                                                         std::uint16_t port) = 0;
};

class LinuxAdapterSystem final : public AdapterSystem {
 public:
  explicit LinuxAdapterSystem(std::shared_ptr<LinuxNetSource> source) : source_(std::move(source)) {}
  /// Interfaces in the order of their first getifaddrs row. Description: the driver. Errors: getifaddrs's and
  /// the route dump's.
  [[nodiscard]] std::expected<std::vector<AdapterRecord>, std::error_code> adapters() override;
  [[nodiscard]] std::expected<std::uint32_t, std::error_code> route_source_address(std::uint32_t dst,
                                                                                   std::uint16_t port) override;
  [[nodiscard]] std::expected<std::uint32_t, std::error_code> best_interface(std::uint32_t dst) override;

 private:
  std::shared_ptr<LinuxNetSource> source_;
};

/// This machine's facts.
[[nodiscard]] std::shared_ptr<LinuxNetSource> make_system_net_source();

}  // namespace tervik::platform
