#pragma once
// Which capture backend capture supervision starts: TERVIK_DATAPATH_BACKEND, read each time a datapath is about
// to start, named as the interception layer's backend table names it.
#include <string_view>

#include "common/env.hpp"

namespace tervik::service {

inline constexpr std::string_view kDatapathBackendVariable = "TERVIK_DATAPATH_BACKEND";

/// The backend's name, or "auto"; unset or not valid Unicode gives the WinDivert path.
[[nodiscard]] std::string_view datapath_backend_setting(const Environment& env);

}  // namespace tervik::service
