#pragma once
// The datapath_stats reply from the running datapaths of interception.
#include "intercept/datapath_stats.hpp"
#include "ipc/response.hpp"

namespace tervik::service {

[[nodiscard]] ::tervik::DatapathStats to_ipc_record(const intercept::DatapathStats& s);
[[nodiscard]] ::tervik::CaptureStats to_ipc_record(const intercept::CaptureStats& s);

/// Every live datapath's per-game records, and the capture statistics of the first one (none when no
/// datapath runs).
[[nodiscard]] IpcResponse::DatapathStats collect_datapath_stats_reply();

}  // namespace tervik::service
