#include "service/datapath_stats_reply.hpp"

namespace tervik::service {

ipc::IpcResponse::DatapathStats collect_datapath_stats_reply() {
  const MonoTime now = MonoClock::now();
  ipc::IpcResponse::DatapathStats reply;
  reply.sessions = intercept::collect_datapath_stats(now);
  reply.capture = intercept::collect_capture_stats(now);
  return reply;
}

}  // namespace tervik::service
