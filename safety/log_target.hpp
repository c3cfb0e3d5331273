#pragma once
// The target of every log event from safety/.
#include <string_view>

#include "common/log.hpp"

namespace tervik::safety {

inline constexpr std::string_view kLogTarget = log::folder_target<"safety">;

}  // namespace tervik::safety
