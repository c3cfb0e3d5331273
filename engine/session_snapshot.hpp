#pragma once
// The conversion step run while walking the session table: one manual session into its status record.
#include <cstdint>

#include "common/clock.hpp"
#include "engine/session_block.hpp"
#include "ipc/session_stats.hpp"

namespace tervik::engine {

/// The status record of one manual session at `now`.
[[nodiscard]] ipc::SessionStatus snapshot_engine_session(const SessionBlock& block, MonoTime now);

/// Whole milliseconds from `start` to `now`, saturating; 0 when `start` lies after `now`.
[[nodiscard]] std::uint64_t uptime_ms(MonoTime start, MonoTime now) noexcept;

}  // namespace tervik::engine
