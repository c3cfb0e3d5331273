#include "testing/game_executable.hpp"

#include <cstdio>
#include <cstdlib>

namespace tervik::testing {
namespace fs = std::filesystem;

fs::path install_game_executable(const fs::path& program, const fs::path& folder, const std::string& relative) {
  const fs::path target = folder / relative;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (!ec) fs::copy_file(program, target, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(target, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) {
    std::fprintf(stderr, "cannot install %s as %s: %s\n", program.c_str(), target.c_str(), ec.message().c_str());
    std::abort();
  }
  return target;
}

}  // namespace tervik::testing
