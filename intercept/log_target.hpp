#pragma once
// The log target of every event the interception layer emits.
#include <string_view>

namespace tervik::intercept {

inline constexpr std::string_view kLogTarget = "tervik::intercept";

}  // namespace tervik::intercept
