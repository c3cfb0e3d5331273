#include "control/table_sync.hpp"

#include "control/calls.hpp"
#include "control/log_target.hpp"
#include "control/replies.hpp"
#include "control/table_reply.hpp"

namespace tervik::control {

namespace asio = boost::asio;

namespace {

// Known verifying keys, or fetched ones; empty when there are none this time (the fetch logs its own failure).
asio::awaitable<std::vector<Ed25519PublicKey>> verifying_keys(ControlPlaneClient& client) {
  auto keys = client.get_cached_table_keys();
  if (!keys.empty()) co_return keys;
  auto body = co_await client.send_control_request(HttpMethod::Get, kTableKeysPath, std::nullopt, kTableKeysReplyCap);
  std::expected<KeysReply, ControlError> reply = std::unexpected(ControlError{});
  if (!body) {
    reply = std::unexpected(std::move(body.error()));
  } else if (auto decoded = read_keys_reply(*body); !decoded) {
    reply = std::unexpected(json_failure(decoded.error()));
  } else {
    reply = std::move(*decoded);
  }
  if (!reply) {
    log::debug(kLogTarget, "v3 routing table verifying key fetch skipped", {log::field("error", reply.error().text())});
    co_return keys;
  }
  for (const auto& text : reply->keys) {
    if (auto key = parse_public_key_hex(text)) keys.push_back(*key);
  }
  if (!keys.empty()) client.store_table_keys(keys);
  co_return keys;
}

ControlError table_failure(const routing::RoutingTableError& e) {
  return ControlError::with(ControlErrorKind::RoutingTable, e.text());
}

// Steps 5 to 8: the new state, or nothing when the reply says nothing changed.
asio::awaitable<std::expected<std::shared_ptr<const routing::ActiveRoutingState>, ControlError>> fetch_state(
    ControlPlaneClient& client, const RoutingStateSlot& slot, const RoutingTableRef& reference,
    const std::vector<Ed25519PublicKey>& keys) {
  using Result = std::expected<std::shared_ptr<const routing::ActiveRoutingState>, ControlError>;
  auto body = co_await client.send_control_request(HttpMethod::Get, table_fetch_path(reference.url_path, slot.get()),
                                                   std::nullopt, kTableReplyCap);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto response = read_routing_table_response(*body);
  if (!response) co_return std::unexpected(json_failure(response.error()));
  const auto now = client.unix_now_ms();
  if (!now) co_return std::unexpected(now.error());

  if (std::holds_alternative<TableNotModified>(*response)) co_return Result{nullptr};
  if (const auto* envelope = std::get_if<routing::SignedRoutingTable>(&*response)) {
    auto table = routing::verify_signed_routing_table(*envelope, keys, *now);
    if (!table) co_return std::unexpected(table_failure(table.error()));
    co_return routing::build_prefix_classifier(std::move(*table), keys, envelope->sha256);
  }
  const auto& delta = *std::get<std::unique_ptr<routing::RoutingTableDelta>>(*response);
  if (!slot) co_return std::unexpected(ControlError::of(ControlErrorKind::DeltaWithoutBase));
  auto table = routing::apply_routing_table_delta(slot->table, delta, keys, *now);
  if (!table) co_return std::unexpected(table_failure(table.error()));
  co_return routing::build_prefix_classifier(std::move(*table), keys, delta.target_sha256);
}

}  // namespace

std::string table_fetch_path(std::string_view url_path, const routing::ActiveRoutingState* active) {
  if (active == nullptr) return std::string(url_path);
  const std::size_t hash = url_path.find('#');
  const std::string_view before = url_path.substr(0, hash);
  std::string path(before);
  path += before.find('?') == std::string_view::npos ? '?' : '&';
  path += "since_sha256=";
  path += active->table_sha256;
  if (hash != std::string_view::npos) path += url_path.substr(hash);
  return path;
}

asio::awaitable<void> sync_routing_table(ControlPlaneClient& client, RoutingStateSink& sink, RoutingStateSlot& slot,
                                         const std::optional<RoutingTableRef>& reference) {
  if (!reference) co_return;
  const auto keys = co_await verifying_keys(client);
  if (keys.empty()) co_return;
  if (slot && slot->table_sha256 == reference->sha256) co_return;

  auto state = co_await fetch_state(client, slot, *reference, keys);
  if (!state) {
    log::debug(kLogTarget, "v3 routing table sync skipped",
               {log::field("error", state.error().text()), log::field("version", reference->version)});
    co_return;
  }
  if (*state == nullptr) co_return;  // not modified
  const auto& table = (*state)->table;
  log::info(kLogTarget, "v4 signed RoutingTable synchronized and active",
            {log::field("version", table.version), log::field("prefixes", table.prefixes.size()),
             log::field("egress_relays", table.egress_meta.size())});
  sink.install_routing_state(*state);
  slot = std::move(*state);
}

}  // namespace tervik::control
