#pragma once
// The target of every log event from service/: the program's own name, whichever file writes the line.
#include <string_view>

namespace tervik::service {

inline constexpr std::string_view kLogTarget = "tervik_svc";

}  // namespace tervik::service
