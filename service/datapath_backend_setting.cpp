#include "service/datapath_backend_setting.hpp"

#include "intercept/datapath_backend.hpp"

namespace tervik::service {

std::string_view datapath_backend_setting(const Environment& env) {
  const auto value = read_unicode_var(env, kDatapathBackendVariable);
  return intercept::datapath_backend_from_value(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

}  // namespace tervik::service
