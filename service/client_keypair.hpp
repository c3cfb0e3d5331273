#pragma once
// The service's static key pair: from TERVIK_CLIENT_KEY, from the key file of an earlier run, or newly
// generated; and the engine configuration that carries it.
#include <expected>

#include "crypto/keypair.hpp"
#include "engine/config.hpp"
#include "ipc/error.hpp"
#include "service/service_config.hpp"

namespace tervik::service {

/// The private key file is readable by the service's account only.
inline constexpr mode_t kPrivateKeyFileMode = 0600;
inline constexpr mode_t kPublicKeyFileMode = 0644;

/// First match wins: the pair given by TERVIK_CLIENT_KEY (key file untouched); the key file as 64 hex
/// digits (any case, white space around) or as exactly 32 raw bytes; else a fresh pair, stored as 64
/// lower-case hex digits in a key file created anew with mode 0600. The public key file is written in
/// every case. Unusable or unwritable key files never fail: the pair is then kept for this run only.
/// Errors (caller action): configuration error "failed to generate client keypair: <text>" when no key
/// can be generated; the start ends.
[[nodiscard]] std::expected<crypto::Keypair, ipc::ServiceError> load_or_create_client_keypair(
    const ServiceConfig& config);

/// Writes the public key as 64 lower-case hex digits to client_pub_file (when present), creating its
/// folder chain. Failures are ignored.
void write_client_public_key(const ServiceConfig& config, const crypto::Keypair& pair);

/// The engine configuration from the settings and the client key pair; the key pair's error unchanged.
[[nodiscard]] std::expected<engine::EngineConfig, ipc::ServiceError> build_engine_config(const ServiceConfig& config);

}  // namespace tervik::service
