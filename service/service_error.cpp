#include "service/service_error.hpp"

#include "common/atomic_file.hpp"

namespace tervik::service {

ServiceError ServiceError::io(std::error_code ec) {
  return {Kind::io, file_error_text(ec), ec};
}

ServiceError ServiceError::interception(intercept::InterceptError error) {
  ServiceError e{Kind::interception, error.message(), {}};
  e.intercept_ = std::move(error);
  return e;
}

std::string ServiceError::to_string() const {
  switch (kind_) {
    case Kind::configuration:
      return "configuration error: " + detail_;
    case Kind::invalid_request:
      return "invalid IPC request: " + detail_;
    case Kind::io:
      return "I/O error: " + detail_;
    case Kind::interception:
      return "interception error: " + detail_;
  }
  return detail_;
}

}  // namespace tervik::service
