#include "client/control_plane_http.hpp"

#include "control/builtin_defaults.hpp"

namespace tervik::client {

std::string control_plane_base_url(const Environment& env) {
  if (auto v = read_unicode_var(env, "TERVIK_CONTROL_URL")) return *v;
  return std::string(control::kBuiltinControlUrl);
}

std::string control_plane_url(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

bool is_safe_header_value(std::string_view value) noexcept {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace tervik::client
