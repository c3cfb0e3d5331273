#include "service/service_dirs.hpp"

#include "common/utf8.hpp"

namespace tervik::service {
namespace fs = std::filesystem;

fs::path resolve_service_dir(const Environment& env) {
  const auto program_data = read_unicode_var(env, "ProgramData");
  if (!program_data) return fs::path(kFallbackServiceDir);
  return fs::path(*program_data) / "Halvora";
}

fs::path resolve_v2_data_dir(const Environment& env, const std::optional<fs::path>& base) {
  if (const auto dir = read_set_var(env, "TERVIK_V2_DATA_DIR")) return fs::path(std::string(trim_white_space(*dir)));
  if (base) return *base / "v2";
  return resolve_service_dir(env) / "v2";
}

std::optional<fs::path> parent_folder(const fs::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path p(text);
  if (text.empty() || !p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

}  // namespace tervik::service
