#include "client/command_args.hpp"

namespace tervik::client {

std::expected<const json::JsonValue*, std::string> CommandArgs::member(std::string_view key) const {
  if (payload_.object == nullptr) {
    return std::unexpected(fail(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                         " but the IPC call used a bytes payload"));
  }
  if (payload_.object->kind() != json::JsonKind::Object) return static_cast<const json::JsonValue*>(nullptr);
  return payload_.object->find(key);
}

std::string CommandArgs::fail(std::string_view key, std::string_view reason) const {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command_;
  out += "`: ";
  out += reason;
  return out;
}

}  // namespace tervik::client
