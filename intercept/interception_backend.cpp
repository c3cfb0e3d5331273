#include "intercept/interception_backend.hpp"

#include <iterator>

namespace tervik::intercept {

std::expected<void, InterceptError> WinDivertBackend::attach_pid(std::uint32_t pid) {
  pids_.insert(pid);
  return {};
}

std::expected<void, InterceptError> WinDivertBackend::detach_pid(std::uint32_t pid) {
  pids_.erase(pid);
  std::erase_if(flows_, [pid](const auto& kv) { return kv.second.pid == pid; });
  return {};
}

void WinDivertBackend::add_capture_port(std::uint16_t port) { ports_.insert(port); }

void WinDivertBackend::note_flow(std::uint64_t flow_id, std::uint32_t pid) { flows_[flow_id] = FlowRecord{pid}; }

std::unique_ptr<InterceptionBackend> new_windivert_backend(std::uint32_t own_pid, std::chrono::milliseconds duration) {
  return std::make_unique<WinDivertBackend>(own_pid, duration);
}

}  // namespace tervik::intercept
