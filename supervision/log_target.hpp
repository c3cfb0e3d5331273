#pragma once
// The target of every log event from supervision/.
#include <string_view>

#include "common/log.hpp"

namespace tervik::supervision {

inline constexpr std::string_view kLogTarget = log::folder_target<"supervision">;

}  // namespace tervik::supervision
