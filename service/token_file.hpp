#pragma once
// The token file: the IPC token written where local clients of the same machine can read it.
#include <expected>

#include "ipc/error.hpp"
#include "service/service_config.hpp"

namespace tervik::service {

/// Token files are readable by the service's group (local clients), never by everyone.
inline constexpr mode_t kTokenFileMode = 0640;

/// The group whose members (desktop users) may read the token of a service running as root; the install step
/// creates it.
inline constexpr const char* kTokenFileGroup = "halvora";

/// Writes auth_token, exactly and without a line end, to token_file: the parent folder chain is created,
/// then the file is rewritten in place with mode 0640. Nothing is written when token_file is absent.
/// Errors (caller action): the I/O error of the folder or the write; the start-up ends under the context
/// "persisting IPC session token". A failed write leaves the file empty, never a partial token. When `group` exists
/// on this machine the file is given to it (a service not running as root may fail to: the file keeps its group).
/// A symbolic link at token_file is an error naming the path: it is neither followed nor replaced.
[[nodiscard]] std::expected<void, ipc::ServiceError> persist_ipc_token(const ServiceConfig& config,
                                                                       const char* group = kTokenFileGroup);

/// The error of a file of the service's own that could not be read or written, naming its path: a refused
/// symbolic link says so, any other failure carries the system's error.
[[nodiscard]] ipc::ServiceError own_file_error(const std::error_code& ec, const std::filesystem::path& path);

}  // namespace tervik::service
