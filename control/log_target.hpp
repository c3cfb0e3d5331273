#pragma once
// The target of every log event from control/.
#include <string_view>

#include "common/log.hpp"

namespace tervik::control {

inline constexpr std::string_view kLogTarget = log::folder_target<"control">;

}  // namespace tervik::control
