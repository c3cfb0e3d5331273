#pragma once
// The target of every log event from hub/.
#include <string_view>

#include "common/log.hpp"

namespace tervik::hub {

inline constexpr std::string_view kLogTarget = log::folder_target<"hub">;

}  // namespace tervik::hub
