#pragma once
#include "common/log.hpp"

namespace tervik::client {
inline constexpr std::string_view kLogTarget = log::folder_target<"client">;
}  // namespace tervik::client
