#pragma once
// Which datapath capture supervision starts, the slot content that holds whichever runs, and what supervision
// does to it without knowing the backend.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "intercept/wfp_datapath.hpp"
#include "intercept/windivert_datapath.hpp"

namespace tervik::intercept {

enum class DatapathBackend : std::uint8_t { WinDivert = 0, Callout = 1, Auto = 2 };

/// Reads `TERVIK_DATAPATH_BACKEND` (each time a datapath is about to start).
[[nodiscard]] DatapathBackend datapath_backend_from_env();
/// The choice for one value of the variable (nothing: unset).
[[nodiscard]] DatapathBackend datapath_backend_from_value(std::optional<std::string_view> value);

/// The content of the datapath slot.
using RunningDatapath = std::variant<WfpDatapathHandle, std::unique_ptr<WindivertDatapath>>;

/// Tells the running datapath that a process exited.
void notify_process_exit(RunningDatapath& datapath, std::uint32_t pid);
[[nodiscard]] bool is_running(const RunningDatapath& datapath);

}  // namespace tervik::intercept
