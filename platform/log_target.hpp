#pragma once
// The target of every log event from platform/.
#include <string_view>

#include "common/log.hpp"

namespace tervik::platform {

inline constexpr std::string_view kLogTarget = log::folder_target<"platform">;

}  // namespace tervik::platform
