#pragma once
// The target of every log event from intercept/.
#include <string_view>

#include "common/log.hpp"

namespace tervik::intercept {

inline constexpr std::string_view kLogTarget = log::folder_target<"intercept">;

/// A debug event of a datapath thread's failure path: its fields are built only when the filter lets it pass,
/// so a failing batch costs no allocation while debug is off.
template <class MakeFields>
void debug_on_datapath(std::string_view message, MakeFields&& make_fields) {
  if (log::enabled(log::Level::debug, kLogTarget)) log::debug(kLogTarget, message, make_fields());
}

}  // namespace tervik::intercept
