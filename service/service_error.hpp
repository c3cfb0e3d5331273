#pragma once
// The service's error value: the kinds raised by start-up, settings and the IPC server, each with its
// fixed printed prefix.
#include <optional>
#include <string>
#include <system_error>

#include <fmt/core.h>

#include "intercept/intercept_error.hpp"

namespace tervik::service {

class ServiceError {
 public:
  enum class Kind : std::uint8_t {
    configuration,    // "configuration error: " + text
    invalid_request,  // "invalid IPC request: " + text
    io,               // "I/O error: " + the system's message
    interception,     // "interception error: " + the interception error's text
  };

  [[nodiscard]] static ServiceError configuration(std::string text) {
    return {Kind::configuration, std::move(text), {}};
  }
  [[nodiscard]] static ServiceError invalid_request(std::string text) {
    return {Kind::invalid_request, std::move(text), {}};
  }
  [[nodiscard]] static ServiceError io(std::error_code ec);
  [[nodiscard]] static ServiceError interception(intercept::InterceptError error);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  /// The text after the kind's prefix.
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
  /// The system error of the I/O kind; empty for the others.
  [[nodiscard]] std::error_code code() const noexcept { return code_; }
  /// The wrapped error of the interception kind.
  [[nodiscard]] const std::optional<intercept::InterceptError>& intercept_error() const noexcept { return intercept_; }
  /// The printed form: the kind's prefix and the detail.
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const ServiceError&, const ServiceError&) = default;

 private:
  ServiceError(Kind kind, std::string detail, std::error_code code)
      : kind_(kind), detail_(std::move(detail)), code_(code) {}
  Kind kind_;
  std::string detail_;
  std::error_code code_;
  std::optional<intercept::InterceptError> intercept_;
};

}  // namespace tervik::service

template <>
struct fmt::formatter<tervik::service::ServiceError> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(const tervik::service::ServiceError& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.to_string());
  }
};
