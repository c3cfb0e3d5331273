#pragma once
// The datapath_stats reply from the running datapaths of interception.
#include "intercept/datapath_stats.hpp"
#include "ipc/response.hpp"

namespace tervik::service {

/// The datapath fills the pipe's records itself; these hand a record on as it is.
[[nodiscard]] inline const ::tervik::ipc::DatapathStats& to_ipc_record(const intercept::DatapathStats& s) {
  return s;
}
[[nodiscard]] inline const ::tervik::ipc::CaptureStats& to_ipc_record(const intercept::CaptureStats& s) {
  return s;
}

/// Every live datapath's per-game records, and the capture statistics of the first one (none when no
/// datapath runs).
[[nodiscard]] ipc::IpcResponse::DatapathStats collect_datapath_stats_reply();

}  // namespace tervik::service
