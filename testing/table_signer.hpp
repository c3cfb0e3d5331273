#pragma once
// Signing routing tables and deltas as the control plane does, for tests: an Ed25519 key made at test time, an
// envelope over a table's canonical form, a delta sealed with the digests and signature of its base and result, and
// the reply bodies of a table fetch.
#include <array>
#include <cstdint>
#include <string>

#include "crypto/ed25519.hpp"
#include "routing/signed_table.hpp"

namespace tervik::testing {

class TableSigner {
 public:
  TableSigner();
  ~TableSigner();
  TableSigner(const TableSigner&) = delete;
  TableSigner& operator=(const TableSigner&) = delete;

  [[nodiscard]] const Ed25519PublicKey& public_key() const noexcept { return public_key_; }
  [[nodiscard]] std::string public_key_hex() const;

  /// The envelope of a table whose payload is its canonical form (throws when the table is not valid).
  [[nodiscard]] routing::SignedRoutingTable sign_table(const routing::RoutingTable& table) const;
  /// Sets the delta's base_version and base_sha256 from `base` and its target digest and signature from `result`
  /// (what applying it to `base` must give).
  void seal_delta(routing::RoutingTableDelta& delta, const routing::RoutingTable& base,
                  const routing::RoutingTable& result) const;

 private:
  Ed25519PublicKey public_key_{};
  std::array<std::uint8_t, 64> secret_{};
};

/// The reply bodies of a table fetch.
[[nodiscard]] std::string full_table_reply(const routing::SignedRoutingTable& envelope);
[[nodiscard]] std::string delta_table_reply(const routing::RoutingTableDelta& delta);
[[nodiscard]] std::string not_modified_reply(std::uint64_t version, const std::string& sha256);

/// The canonical digest that names a table (the SHA-256 hex of its canonical form).
[[nodiscard]] std::string canonical_sha256(const routing::RoutingTable& table);

}  // namespace tervik::testing
