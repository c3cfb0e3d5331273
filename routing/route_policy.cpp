#include "routing/route_policy.hpp"

#include <cmath>

#include "routing/identifier_text.hpp"
#include "routing/ipv4.hpp"

namespace tervik::routing {

namespace {

constexpr std::string_view kRoutePolicyCapability = "route-policy-v3";
constexpr std::size_t kMaxIdentifierBytes = 128;
constexpr std::size_t kMaxCapabilities = 16;
constexpr std::size_t kMaxFirstLegs = 16;
constexpr std::size_t kMaxRequestDestinations = 32;

constexpr std::size_t kMaxRoundIdBytes = 128;
constexpr std::size_t kMaxPaths = 9;
constexpr std::size_t kMaxBatchDestinations = 32;
constexpr std::size_t kMaxSamplesPerPath = 256;
constexpr std::size_t kMaxRttHdrBytes = 16384;
constexpr std::size_t kMaxFailsafeReasons = 16;
constexpr std::size_t kMaxTelemetryKeyBytes = 64;

bool is_policy_identifier(std::string_view text) noexcept {
  return is_identifier_text(text, 1, kMaxIdentifierBytes);
}

bool is_telemetry_key(std::string_view key) noexcept {
  if (key.empty() || key.size() > kMaxTelemetryKeyBytes) return false;
  for (const char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_percent(float v) noexcept {
  return std::isfinite(v) && v >= 0.0f && v <= 100.0f;
}

}  // namespace

bool check_policy_identifier(std::span<const std::string> texts) noexcept {
  for (const auto& t : texts) {
    if (!is_policy_identifier(t)) return false;
  }
  return true;
}

std::optional<std::string_view> validate_route_policy_request(const SessionRequestV3& request) noexcept {
  bool speaks_v3 = false;
  for (const auto& c : request.capabilities) speaks_v3 = speaks_v3 || c == kRoutePolicyCapability;
  if (!speaks_v3) return "client does not speak route-policy-v3";

  constexpr std::string_view kInvalidIdentifiers = "invalid identifiers";
  if (!is_policy_identifier(request.profile_id) || !is_policy_identifier(request.network_context) ||
      !is_policy_identifier(request.interface_id)) {
    return kInvalidIdentifiers;
  }
  if (request.region && !is_policy_identifier(*request.region)) return kInvalidIdentifiers;
  if (request.previous_session_id && !is_policy_identifier(*request.previous_session_id)) return kInvalidIdentifiers;
  if (request.capabilities.size() > kMaxCapabilities || !check_policy_identifier(request.capabilities)) {
    return kInvalidIdentifiers;
  }

  if (request.first_legs.size() > kMaxFirstLegs || request.destinations.size() > kMaxRequestDestinations) {
    return "too many entries";
  }
  for (const auto& d : request.destinations) {
    if (d.family != SocketAddress::Family::v4 || d.port == 0) return "invalid destination";
  }
  return std::nullopt;
}

std::uint8_t validate_measurement_batch(const MeasurementBatchV3& batch) noexcept {
  if (batch.round_id.empty() || batch.round_id.size() > kMaxRoundIdBytes) return kBatchInvalid;
  if (batch.paths.empty() || batch.paths.size() > kMaxPaths) return kBatchInvalid;
  if (batch.destinations.size() > kMaxBatchDestinations) return kBatchInvalid;
  if (batch.ended_at_ms < batch.started_at_ms) return kBatchInvalid;
  const std::uint64_t span = batch.ended_at_ms - batch.started_at_ms;
  for (const auto& d : batch.destinations) {
    if (!is_public_ipv4(ipv4(d.prefix24[0], d.prefix24[1], d.prefix24[2], 0))) return kBatchInvalid;
  }

  for (std::size_t i = 0; i < batch.paths.size(); ++i) {
    const PathMeasurement& p = batch.paths[i];
    for (std::size_t j = 0; j < i; ++j) {
      const RoutePath& earlier = batch.paths[j].path;
      if (earlier.mode != p.path.mode) continue;
      if (p.path.mode == RoutePath::Mode::direct || earlier.relay_id == p.path.relay_id) return kBatchDuplicatePath;
    }
    if (p.samples.size() > kMaxSamplesPerPath) return kBatchInvalid;
    std::size_t with_rtt = 0;
    for (const auto& s : p.samples) {
      if (s.offset_ms > span) return kBatchInvalid;
      if (s.rtt_us) ++with_rtt;
    }
    if (p.decomposition.size() > with_rtt) return kBatchInvalid;
    if (p.path.mode == RoutePath::Mode::direct && !p.decomposition.empty()) return kBatchInvalid;
    if (p.rtt_hdr && p.rtt_hdr->size() > kMaxRttHdrBytes) return kBatchInvalid;
  }

  if (batch.product_telemetry) return validate_product_telemetry(*batch.product_telemetry);
  return kBatchValid;
}

std::uint8_t validate_product_telemetry(const ProductTelemetry& telemetry) noexcept {
  if (telemetry.failsafe_reasons.size() > kMaxFailsafeReasons) return kBatchInvalid;
  for (const auto& [key, count] : telemetry.failsafe_reasons) {
    if (!is_telemetry_key(key)) return kBatchInvalid;
  }
  if (!is_percent(telemetry.svc_cpu_p50_pct) || !is_percent(telemetry.svc_cpu_p95_pct)) return kBatchInvalid;
  return kBatchValid;
}

}  // namespace tervik::routing
