#include "service/token_file.hpp"

#include <grp.h>
#include <unistd.h>

#include <array>

#include "common/atomic_file.hpp"

namespace tervik::service {

namespace {

std::optional<gid_t> group_id(const char* name) {
  group entry{};
  group* found = nullptr;
  std::array<char, 4096> buf{};
  if (::getgrnam_r(name, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return found->gr_gid;
}

}  // namespace

std::expected<void, ServiceError> persist_ipc_token(const ServiceConfig& config, const char* group) {
  if (!config.ipc.token_file) return {};
  const auto& path = *config.ipc.token_file;
  if (auto r = create_parent_folders(path); !r) return std::unexpected(ServiceError::io(r.error()));
  const std::string_view token = config.ipc.auth_token.expose();
  const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(token.data()), token.size());
  if (auto r = rewrite_file(path, bytes, kTokenFileMode); !r) return std::unexpected(ServiceError::io(r.error()));
  if (const auto gid = group_id(group)) (void)::chown(path.c_str(), static_cast<uid_t>(-1), *gid);
  return {};
}

}  // namespace tervik::service
