#pragma once
// A manual session's parameters for a session with a fake relay on loopback, as the engine's allocation and
// speed runs start one.
#include <chrono>
#include <cstdint>
#include <string>

#include "common/secure.hpp"
#include "common/socket_address.hpp"
#include "crypto/keypair.hpp"
#include "engine/config.hpp"
#include "engine/manual_session_engine.hpp"
#include "testing/fake_relay.hpp"

namespace tervik::testing {

/// The relay's address and key, `psk`, and `name` as both the game's name and the session token.
[[nodiscard]] inline engine::SessionParams session_params_for(const FakeRelay& relay, const Secret<32>& psk,
                                                              const std::string& name, std::uint32_t pid,
                                                              std::uint64_t connection_id) {
  engine::SessionParams p;
  p.relay = SocketAddress::v4({127, 0, 0, 1}, relay.udp_endpoint().port());
  p.relay_public_key = relay.public_key();
  p.session_psk = psk;
  p.session_token = SecretString(name);
  p.game_name = name;
  p.pid = pid;
  p.connection_id = connection_id;
  return p;
}

/// An engine configuration under which no timer of a session loop fires while a test or benchmark runs: what
/// it counts is the datagrams' own path.
[[nodiscard]] inline engine::EngineConfig engine_config_without_timers() {
  using namespace std::chrono_literals;
  return engine::EngineConfig{.multipath = {},
                              .handshake_timeout = 3s,
                              .handshake_attempts = 3,
                              .drain_timeout = 1s,
                              .probe_interval = 1h,
                              .keepalive_interval = 1h,
                              .client_keypair = *crypto::generate_static_keypair()};
}

}  // namespace tervik::testing
