#pragma once
// Local checks of the records sent to the route-policy API. The limits are the service's side of the control
// plane's input limits; a record that fails is not sent.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "routing/route_policy_records.hpp"

namespace tervik::routing {

/// Verdicts of the measurement checks.
inline constexpr std::uint8_t kBatchValid = 255;
inline constexpr std::uint8_t kBatchInvalid = 2;
inline constexpr std::uint8_t kBatchDuplicatePath = 3;

/// Checks a session request. Returns nullopt when valid, else one of "client does not speak route-policy-v3",
/// "invalid identifiers", "too many entries", "invalid destination" (the first failing check decides). The
/// control-plane client fails the call with the text and sends nothing.
[[nodiscard]] std::optional<std::string_view> validate_route_policy_request(const SessionRequestV3& request) noexcept;

/// True when every text is 1 to 128 bytes without C0 controls, DEL or C1 controls.
[[nodiscard]] bool check_policy_identifier(std::span<const std::string> texts) noexcept;

/// Checks a measurement round: kBatchValid, kBatchInvalid or kBatchDuplicatePath. A round that fails is skipped.
[[nodiscard]] std::uint8_t validate_measurement_batch(const MeasurementBatchV3& batch) noexcept;

/// kBatchValid or kBatchInvalid.
[[nodiscard]] std::uint8_t validate_product_telemetry(const ProductTelemetry& telemetry) noexcept;

}  // namespace tervik::routing
