#pragma once
// The relay entry caches for tests: client configurations and endpoints from a FakeQuicClientKit, one endpoint per
// interface index, with counts of what was asked and a configuration failure to inject.
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "quic/relay_entry_source.hpp"
#include "testing/fake_quic_relay.hpp"

namespace tervik::testing {

class KitRelayEntrySource final : public quic::RelayEntrySource {
 public:
  explicit KitRelayEntrySource(FakeQuicClientKit& kit) : kit_(kit) {}

  std::expected<std::shared_ptr<const quic::RelayClientConfig>, quic::QuicError> lookup_relay_entry(
      std::uint8_t role_code) override {
    std::lock_guard lock(mu_);
    if (config_error) return std::unexpected(*config_error);
    return kit_.config(role_code);
  }
  std::expected<std::shared_ptr<quic::QuicEndpoint>, quic::QuicError> cache_relay_entry(
      unsigned interface_index) override {
    std::lock_guard lock(mu_);
    auto& ep = endpoints_[interface_index];
    if (!ep) {
      ep = kit_.open_endpoint();
      ++endpoints_opened;
    }
    return ep;
  }
  void forget_relay_entry(unsigned interface_index) override {
    std::lock_guard lock(mu_);
    endpoints_.erase(interface_index);
    ++forgotten;
  }

  std::optional<quic::QuicError> config_error;
  int endpoints_opened = 0;
  int forgotten = 0;

 private:
  FakeQuicClientKit& kit_;
  std::mutex mu_;
  std::map<unsigned, std::shared_ptr<quic::QuicEndpoint>> endpoints_;
};

}  // namespace tervik::testing
