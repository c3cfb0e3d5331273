#include "intercept/intercept_error.hpp"

#include <fmt/format.h>

namespace tervik::intercept {

std::string InterceptError::message() const {
  switch (kind_) {
    case Kind::WinDivert: return "WinDivert interception error: " + text_;
    case Kind::Wfp: return "WFP callout driver error: " + text_;
    case Kind::EbpfUnsupported: return "eBPF cgroup interception unsupported: " + text_;
    case Kind::InsufficientCapabilities:
      return "insufficient Linux capabilities: required " + text_ + ", missing " + second_;
    case Kind::TunNetns: return "TUN network namespace setup failed: " + text_;
    case Kind::Cgroup: return fmt::format("cgroup v2 error for PID {}: {}", pid_, text_);
    case Kind::ProcessNotFound: return fmt::format("process {} not found or exited", pid_);
    case Kind::Tc: return "Traffic Control (TC/clsact) fast-path error: " + text_;
    case Kind::Io: return "I/O error: " + text_;
  }
  return {};
}

std::string InterceptError::debug() const {
  switch (kind_) {
    case Kind::WinDivert: return fmt::format("WinDivert({:?})", text_);
    case Kind::Wfp: return fmt::format("Wfp({:?})", text_);
    case Kind::EbpfUnsupported: return fmt::format("EbpfUnsupported({:?})", text_);
    case Kind::InsufficientCapabilities:
      return fmt::format("InsufficientCapabilities {{ required: {:?}, missing: {:?} }}", text_, second_);
    case Kind::TunNetns: return fmt::format("TunNetns({:?})", text_);
    case Kind::Cgroup: return fmt::format("Cgroup {{ pid: {}, reason: {:?} }}", pid_, text_);
    case Kind::ProcessNotFound: return fmt::format("ProcessNotFound {{ pid: {} }}", pid_);
    case Kind::Tc: return fmt::format("Tc({:?})", text_);
    case Kind::Io: return fmt::format("Io({:?})", text_);
  }
  return {};
}

}  // namespace tervik::intercept
