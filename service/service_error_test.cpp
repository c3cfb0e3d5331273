#include "service/service_error.hpp"

#include <gtest/gtest.h>

namespace tervik::service {
namespace {

TEST(ServiceError, PrintedForms) {
  EXPECT_EQ(ServiceError::configuration("IPC auth token is empty").to_string(),
            "configuration error: IPC auth token is empty");
  EXPECT_EQ(ServiceError::invalid_request("expected 64 hex characters, got 10").to_string(),
            "invalid IPC request: expected 64 hex characters, got 10");
  const auto io = ServiceError::io(std::make_error_code(std::errc::address_in_use));
  EXPECT_EQ(io.to_string(), "I/O error: Address already in use");
  EXPECT_EQ(io.code(), std::errc::address_in_use);
  const auto wrapped = intercept::InterceptError::wfp("device busy");
  const auto e = ServiceError::interception(wrapped);
  EXPECT_EQ(e.kind(), ServiceError::Kind::interception);
  EXPECT_EQ(e.to_string(), "interception error: " + wrapped.message());
  EXPECT_EQ(e.intercept_error(), wrapped);
  EXPECT_EQ(fmt::format("{}", e), e.to_string());
}

}  // namespace
}  // namespace tervik::service
