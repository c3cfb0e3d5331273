#include "service/token_file.hpp"

#include "common/atomic_file.hpp"

namespace tervik::service {

std::expected<void, ServiceError> persist_ipc_token(const ServiceConfig& config) {
  if (!config.ipc.token_file) return {};
  const auto& path = *config.ipc.token_file;
  if (auto r = create_parent_folders(path); !r) return std::unexpected(ServiceError::io(r.error()));
  const std::string_view token = config.ipc.auth_token.expose();
  const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(token.data()), token.size());
  if (auto r = rewrite_file(path, bytes, kTokenFileMode); !r) return std::unexpected(ServiceError::io(r.error()));
  return {};
}

}  // namespace tervik::service
