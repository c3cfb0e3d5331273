#pragma once
// The target of every log event from catalog/.
#include <string_view>

#include "common/log.hpp"

namespace tervik::catalog {

inline constexpr std::string_view kLogTarget = log::folder_target<"catalog">;

}  // namespace tervik::catalog
