#include "intercept/interception_backend.hpp"

#include <gtest/gtest.h>

namespace tervik::intercept {
namespace {

TEST(InterceptionBackend, AttachDetachAndPorts) {
  WinDivertBackend b(100, std::chrono::seconds(120));
  EXPECT_EQ(b.backend_name(), "windivert_flow_correlator");
  ASSERT_TRUE(b.attach_pid(4242).has_value());
  ASSERT_TRUE(b.attach_pid(4343).has_value());
  b.add_capture_port(27015);
  b.note_flow(1, 4242);
  b.note_flow(2, 4242);
  b.note_flow(3, 4343);

  ASSERT_TRUE(b.detach_pid(4242).has_value());
  EXPECT_FALSE(b.is_attached(4242));
  EXPECT_TRUE(b.is_attached(4343));
  EXPECT_EQ(b.flow_count(), 1u);  // only the records naming 4242 went
  EXPECT_TRUE(b.has_capture_port(27015));
  EXPECT_EQ(b.backend_name(), "windivert_flow_correlator");
}

TEST(InterceptionBackend, DetachOfUnknownPidChangesNothing) {
  auto b = new_windivert_backend(1, std::chrono::seconds(120));
  ASSERT_TRUE(b->attach_pid(7).has_value());
  EXPECT_TRUE(b->detach_pid(99).has_value());
  EXPECT_TRUE(static_cast<WinDivertBackend&>(*b).is_attached(7));
}

}  // namespace
}  // namespace tervik::intercept
