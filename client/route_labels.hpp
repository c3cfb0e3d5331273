#pragma once
// The Portuguese sentence the page shows as a route profile's state, made from the service's effective route.
// Pure text functions: no state, no I/O, every input has a text.
#include <optional>
#include <string>
#include <string_view>

#include "ipc/route_profile.hpp"

namespace tervik::client {

/// The label of a reason code, meant to stand inside a sentence (it begins in lower case). Codes are compared
/// exactly; an unknown code, the empty one included, is "monitorando conexão".
[[nodiscard]] std::string_view route_reason_label(std::string_view reason) noexcept;
/// "City, CC", either one alone, or "Rota otimizada" when the point of presence names neither.
[[nodiscard]] std::string describe_optimized_route(const std::optional<ipc::PopDisplay>& pop);
/// The status sentence of a route profile; no effective route means a service too old to report one.
[[nodiscard]] std::string route_status_text(const std::optional<ipc::EffectiveRoute>& route);

}  // namespace tervik::client
