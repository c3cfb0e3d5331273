#pragma once
// The error value of every control-plane call: one message text, and the failure it stems from when it has one.
// Callers log it or turn it into a status; none branches on its kind, which exists for tests and counters.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tervik::control {

/// Fixed texts of the control-plane calls.
namespace texts {
inline constexpr std::string_view kRequestTooLarge = "control request too large";
inline constexpr std::string_view kReplyTooLarge = "control reply too large";
inline constexpr std::string_view kOutsideOrigin = "control request outside the control origin";
inline constexpr std::string_view kRenewalOfAnotherSession = "renewal of another session";
inline constexpr std::string_view kMeasureAckMismatch = "measurement ack mismatch";
inline constexpr std::string_view kDeltaWithoutBase = "received routing table delta without base";
inline constexpr std::string_view kBeforeUnixEpoch = "system time before the Unix epoch";
}  // namespace texts

enum class ControlErrorKind : std::uint8_t {
  RequestTooLarge,          // texts::kRequestTooLarge; nothing was sent
  ReplyTooLarge,            // texts::kReplyTooLarge; the rest of the reply was not read
  OutsideOrigin,            // texts::kOutsideOrigin; nothing was sent
  RenewalOfAnotherSession,  // texts::kRenewalOfAnotherSession
  MeasureAckMismatch,       // texts::kMeasureAckMismatch (raised by the round end of session supervision)
  DeltaWithoutBase,         // texts::kDeltaWithoutBase
  Clock,                    // texts::kBeforeUnixEpoch
  Url,                      // the URL parser's text
  Https,                    // the HTTPS client's text: connection, TLS, time limit, refused scheme, error status
  Json,                     // the JSON reader's text (with line and column where it has them)
  RoutingTable,             // a routing-table error's text
  Validation,               // a request validation text; nothing was sent
};

struct ControlError {
  ControlErrorKind kind = ControlErrorKind::Https;
  std::string message;
  /// The failure this one stems from, when it is not the whole story (shown after ": ").
  std::shared_ptr<const ControlError> cause;

  /// A kind with a fixed text.
  [[nodiscard]] static ControlError of(ControlErrorKind kind);
  [[nodiscard]] static ControlError with(ControlErrorKind kind, std::string message) {
    return ControlError{kind, std::move(message), nullptr};
  }
  /// The text that logs show: the message, then ": " and the cause's text for each cause.
  [[nodiscard]] std::string text() const;
};

}  // namespace tervik::control
