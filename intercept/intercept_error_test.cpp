#include "intercept/intercept_error.hpp"

#include <gtest/gtest.h>

namespace tervik::intercept {
namespace {

TEST(InterceptError, DisplayTexts) {
  struct Row {
    InterceptError error;
    const char* display;
    const char* debug;
  };
  const Row rows[] = {
      {InterceptError::win_divert("x"), "WinDivert interception error: x", "WinDivert(\"x\")"},
      {InterceptError::wfp("DeviceIoControl(0x0012e40c) failed: gone"),
       "WFP callout driver error: DeviceIoControl(0x0012e40c) failed: gone",
       "Wfp(\"DeviceIoControl(0x0012e40c) failed: gone\")"},
      {InterceptError::ebpf_unsupported("old kernel"), "eBPF cgroup interception unsupported: old kernel",
       "EbpfUnsupported(\"old kernel\")"},
      {InterceptError::insufficient_capabilities("CAP_NET_ADMIN,CAP_BPF", "CAP_BPF"),
       "insufficient Linux capabilities: required CAP_NET_ADMIN,CAP_BPF, missing CAP_BPF",
       "InsufficientCapabilities { required: \"CAP_NET_ADMIN,CAP_BPF\", missing: \"CAP_BPF\" }"},
      {InterceptError::tun_netns("busy"), "TUN network namespace setup failed: busy", "TunNetns(\"busy\")"},
      {InterceptError::cgroup(4242, "no such group"), "cgroup v2 error for PID 4242: no such group",
       "Cgroup { pid: 4242, reason: \"no such group\" }"},
      {InterceptError::process_not_found(4294967295u), "process 4294967295 not found or exited",
       "ProcessNotFound { pid: 4294967295 }"},
      {InterceptError::tc("qdisc"), "Traffic Control (TC/clsact) fast-path error: qdisc", "Tc(\"qdisc\")"},
      {InterceptError::io("Broken pipe"), "I/O error: Broken pipe", "Io(\"Broken pipe\")"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.display);
    EXPECT_EQ(r.error.message(), r.display);
    EXPECT_EQ(r.error.debug(), r.debug);
  }
}

TEST(InterceptError, WfpAddsNothingAfterItsText) {
  EXPECT_EQ(InterceptError::wfp("").message(), "WFP callout driver error: ");
  EXPECT_EQ(InterceptError::wfp("a\n").message(), "WFP callout driver error: a\n");
}

}  // namespace
}  // namespace tervik::intercept
