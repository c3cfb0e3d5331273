#include "client/ipc_client_error.hpp"

namespace tervik::client {

std::string format_ipc_error(const IpcClientError& error) {
  switch (error.kind) {
    case IpcClientError::Kind::kUnavailable:
      return "Daemon indisponível ou sem permissão de acesso (" + error.io.message() + ")";
    case IpcClientError::Kind::kTimeout:
      return "Tempo limite do IPC excedido; confira o estado antes de repetir a operação";
    case IpcClientError::Kind::kInvalidReply:
      return "Resposta IPC inválida ou incompleta";
    case IpcClientError::Kind::kRefused:
      return "Daemon recusou a operação (" + error.text + ")";
    case IpcClientError::Kind::kMessage:
      return error.text;
  }
  return error.text;
}

}  // namespace tervik::client
