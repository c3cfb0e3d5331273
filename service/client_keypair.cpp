#include "service/client_keypair.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.hpp"
#include "common/hex.hpp"
#include "service/token_file.hpp"

namespace tervik::service {
namespace fs = std::filesystem;
namespace {

ByteSpan text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The key stored by an earlier run: 64 hex digits, or exactly 32 raw bytes. nullopt when the file is
// missing or holds neither.
std::optional<crypto::Keypair> read_key_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (auto text = read_file_text(path, Links::Refuse)) {
    auto key = parse_hex_key32(*text);
    secure_wipe(text->data(), text->size());
    if (key) return crypto::derive_public_key(*key);
  }
  auto bytes = read_file_bytes(path, Links::Refuse);
  if (!bytes) return std::nullopt;
  std::optional<crypto::Keypair> pair;
  if (bytes->size() == crypto::kX25519KeyLen) {
    crypto::PrivateKey key;
    std::copy(bytes->begin(), bytes->end(), key.data());
    pair.emplace(crypto::derive_public_key(key));
  }
  secure_wipe(bytes->data(), bytes->size());
  return pair;
}

// Stores a new private key. The old file is removed and a new one created exclusively, so the key is
// never written into a file someone else prepared with wider access.
void store_key_file(const fs::path& path, const crypto::Keypair& pair) {
  (void)create_parent_folders(path);
  (void)::unlink(path.c_str());
  std::string hex = to_hex(pair.private_key().span());
  (void)create_new_file(path, text_bytes(hex), kPrivateKeyFileMode);
  secure_wipe(hex.data(), hex.size());
}

}  // namespace

void write_client_public_key(const ServiceConfig& config, const crypto::Keypair& pair) {
  if (!config.client_pub_file) return;
  (void)create_parent_folders(*config.client_pub_file);
  const std::string hex = to_hex(pair.public_key());
  (void)rewrite_file(*config.client_pub_file, text_bytes(hex), kPublicKeyFileMode);
}

std::expected<crypto::Keypair, ipc::ServiceError> load_or_create_client_keypair(const ServiceConfig& config) {
  if (config.client_keypair) {
    // The environment's key: only the public file is written, and never through a link (rewrite_file).
    write_client_public_key(config, *config.client_keypair);
    return *config.client_keypair;
  }
  // A link where a key file of ours belongs would hand the service another file's key, or have it write its
  // key into another file: refused, naming the path.
  for (const auto& own : {config.client_key_file, config.client_pub_file}) {
    struct stat st {};
    if (own && ::lstat(own->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return std::unexpected(own_file_error(std::make_error_code(std::errc::too_many_symbolic_link_levels), *own));
    }
  }
  if (config.client_key_file) {
    if (auto pair = read_key_file(*config.client_key_file)) {
      write_client_public_key(config, *pair);
      return std::move(*pair);
    }
  }
  auto pair = crypto::generate_static_keypair();
  if (!pair) return std::unexpected(ipc::ServiceError::config("failed to generate client keypair: " + pair.error()));
  if (config.client_key_file) store_key_file(*config.client_key_file, *pair);
  write_client_public_key(config, *pair);
  return std::move(*pair);
}

std::expected<engine::EngineConfig, ipc::ServiceError> build_engine_config(const ServiceConfig& config) {
  auto pair = load_or_create_client_keypair(config);
  if (!pair) return std::unexpected(pair.error());
  return engine::EngineConfig{
      .multipath = {},
      .handshake_timeout = config.handshake_timeout,
      .handshake_attempts = config.handshake_attempts == 0 ? 1 : config.handshake_attempts,
      .drain_timeout = config.drain_timeout,
      .probe_interval = std::chrono::milliseconds(100),
      .keepalive_interval = std::chrono::seconds(10),
      .client_keypair = *pair,
  };
}

}  // namespace tervik::service
