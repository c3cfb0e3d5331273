#pragma once
// Status records of the pipe as report values: the same keys and omission rules as their pipe encoding, as
// in-memory JSON that a command places inside its report (written there with keys in byte order).
#include <expected>
#include <optional>
#include <string>

#include "ipc/datapath_stats.hpp"
#include "ipc/route_profile.hpp"
#include "json/value.hpp"

namespace tervik::bench {

/// Errors: the JSON writer's or reader's refusal (none of these records is refused in practice); then no
/// partial value is returned.
[[nodiscard]] std::expected<json::JsonValue, std::string> datapath_stats_to_json(const ipc::DatapathStats& s);
[[nodiscard]] std::expected<json::JsonValue, std::string> capture_stats_to_json(const ipc::CaptureStats& s);
/// An absent record gives null.
[[nodiscard]] std::expected<json::JsonValue, std::string> route_diagnostics_to_json(
    const std::optional<ipc::RouteProfileDiagnostics>& d);
[[nodiscard]] std::expected<json::JsonValue, std::string> effective_route_to_json(const ipc::EffectiveRoute& r);

}  // namespace tervik::bench
