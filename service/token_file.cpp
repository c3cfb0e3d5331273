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

std::expected<void, ipc::ServiceError> persist_ipc_token(const ServiceConfig& config, const char* group) {
  if (!config.ipc.token_file) return {};
  const auto& path = *config.ipc.token_file;
  if (auto r = create_parent_folders(path); !r) return std::unexpected(ipc::ServiceError::io(r.error()));
  const std::string_view token = config.ipc.auth_token.expose();
  const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(token.data()), token.size());
  if (auto r = rewrite_file(path, bytes, kTokenFileMode); !r) {
    if (is_link_refused(r.error())) return std::unexpected(own_file_error(r.error(), path));
    return std::unexpected(ipc::ServiceError::io(r.error()));
  }
  // The file just written is no link; lchown keeps it so if one is put there meanwhile.
  if (const auto gid = group_id(group)) (void)::lchown(path.c_str(), static_cast<uid_t>(-1), *gid);
  return {};
}

ipc::ServiceError own_file_error(const std::error_code& ec, const std::filesystem::path& path) {
  const std::string text = file_error_text(ec, path);
  return ipc::ServiceError::io(ipc::CarriedError{text, text});
}

}  // namespace tervik::service
