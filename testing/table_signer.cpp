#include "testing/table_signer.hpp"

#include <sodium.h>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <stdexcept>
#include <type_traits>

#include "common/hex.hpp"
#include "common/sha256.hpp"
#include "json/writer.hpp"
#include "routing/table_json.hpp"

namespace tervik::testing {
namespace {

ByteSpan bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string canonical(const routing::RoutingTable& table) {
  auto bytes = routing::canonical_routing_table_json(table);
  if (!bytes) throw std::runtime_error("table signer: invalid table: " + bytes.error().text());
  return std::move(*bytes);
}

}  // namespace

TableSigner::TableSigner() {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  crypto_sign_keypair(public_key_.data(), secret_.data());
}

TableSigner::~TableSigner() {
  sodium_memzero(secret_.data(), secret_.size());
}

std::string TableSigner::public_key_hex() const {
  return to_hex(public_key_);
}

namespace {
std::string sign_payload(const std::array<std::uint8_t, 64>& secret, std::string_view payload) {
  std::string message(routing::kRoutingTableSignatureDomain);
  message.push_back('\0');
  message.append(payload);
  Ed25519Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, bytes_of(message).data(), message.size(), secret.data());
  return to_hex(sig);
}
}  // namespace

routing::SignedRoutingTable TableSigner::sign_table(const routing::RoutingTable& table) const {
  routing::SignedRoutingTable e;
  e.payload = canonical(table);
  e.sha256 = sha256_hex(bytes_of(e.payload));
  e.signature_ed25519 = sign_payload(secret_, e.payload);
  return e;
}

void TableSigner::seal_delta(routing::RoutingTableDelta& delta, const routing::RoutingTable& base,
                             const routing::RoutingTable& result) const {
  delta.base_version = base.version;
  delta.base_sha256 = canonical_sha256(base);
  const std::string target = canonical(result);
  delta.target_sha256 = sha256_hex(bytes_of(target));
  delta.target_signature_ed25519 = sign_payload(secret_, target);
}

std::string canonical_sha256(const routing::RoutingTable& table) {
  return sha256_hex(bytes_of(canonical(table)));
}

std::string full_table_reply(const routing::SignedRoutingTable& envelope) {
  json::JsonWriter w;
  w.begin_object();
  w.key("kind");
  w.value("full");
  w.key("table");
  w.begin_object();
  json::write_member(w, "payload", envelope.payload);
  json::write_member(w, "sha256", envelope.sha256);
  json::write_member(w, "signature_ed25519", envelope.signature_ed25519);
  w.end_object();
  w.end_object();
  return w.take();
}

std::string delta_table_reply(const routing::RoutingTableDelta& delta) {
  json::JsonWriter w(1024);
  w.begin_object();
  w.key("kind");
  w.value("delta");
  w.key("delta");
  w.begin_object();
  boost::mp11::mp_for_each<boost::describe::describe_members<routing::RoutingTableDelta, boost::describe::mod_public>>(
      [&](auto d) {
        const auto& member = delta.*d.pointer;
        w.key(d.name);
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>,
                                     std::vector<std::pair<std::uint32_t, std::uint32_t>>>) {
          w.begin_array();
          for (const auto& [a, b] : member) {
            w.begin_array();
            w.value(a);
            w.value(b);
            w.end_array();
          }
          w.end_array();
        } else {
          write_json(w, member);
        }
      });
  w.end_object();
  w.end_object();
  return w.take();
}

std::string not_modified_reply(std::uint64_t version, const std::string& sha256) {
  json::JsonWriter w;
  w.begin_object();
  json::write_member(w, "kind", std::string("not_modified"));
  json::write_member(w, "version", version);
  json::write_member(w, "sha256", sha256);
  w.end_object();
  return w.take();
}

}  // namespace tervik::testing
