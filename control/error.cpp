#include "control/error.hpp"

namespace tervik::control {

ControlError ControlError::of(ControlErrorKind kind) {
  std::string_view text;
  switch (kind) {
    case ControlErrorKind::RequestTooLarge:
      text = texts::kRequestTooLarge;
      break;
    case ControlErrorKind::ReplyTooLarge:
      text = texts::kReplyTooLarge;
      break;
    case ControlErrorKind::OutsideOrigin:
      text = texts::kOutsideOrigin;
      break;
    case ControlErrorKind::RenewalOfAnotherSession:
      text = texts::kRenewalOfAnotherSession;
      break;
    case ControlErrorKind::MeasureAckMismatch:
      text = texts::kMeasureAckMismatch;
      break;
    case ControlErrorKind::DeltaWithoutBase:
      text = texts::kDeltaWithoutBase;
      break;
    case ControlErrorKind::Clock:
      text = texts::kBeforeUnixEpoch;
      break;
    default:
      text = "control request failed";
      break;
  }
  return ControlError{kind, std::string(text), nullptr};
}

std::string ControlError::text() const {
  std::string out = message;
  for (const ControlError* c = cause.get(); c != nullptr; c = c->cause.get()) {
    out += ": ";
    out += c->message;
  }
  return out;
}

}  // namespace tervik::control
