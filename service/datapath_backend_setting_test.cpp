#include "service/datapath_backend_setting.hpp"

#include <gtest/gtest.h>

#include "intercept/datapath.hpp"

namespace tervik::service {
namespace {

TEST(DatapathBackendSetting, ReadFromTheEnvironment) {
  MapEnvironment env;
  ASSERT_TRUE(env.set(kDatapathBackendVariable, " auto "));
  EXPECT_EQ(datapath_backend_setting(env), "auto");
  ASSERT_TRUE(env.set(kDatapathBackendVariable, "callout"));
  EXPECT_EQ(datapath_backend_setting(env), intercept::kWfpBackendName);
  ASSERT_TRUE(env.set(kDatapathBackendVariable, "auto\xff"));  // not valid Unicode
  EXPECT_EQ(datapath_backend_setting(env), intercept::kWinDivertBackendName);
  env.erase(kDatapathBackendVariable);
  EXPECT_EQ(datapath_backend_setting(env), intercept::kWinDivertBackendName);
}

}  // namespace
}  // namespace tervik::service
