#pragma once
// Reads a page command's arguments out of its payload. Every failure is one English text naming the key and
// the command, so the page can show which argument was wrong; the first failure ends the command before it
// does any work.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/decode.hpp"
#include "json/value.hpp"

namespace tervik::client {

/// A command's payload: a JSON object of camelCase arguments, or raw bytes (which no command accepts).
struct CommandPayload {
  const json::JsonValue* object = nullptr;  // null: the call carried a bytes payload
};

class CommandArgs {
 public:
  CommandArgs(std::string_view command, CommandPayload payload) : command_(command), payload_(payload) {}

  /// The argument `key`, which must be present and not null.
  template <class T>
  [[nodiscard]] std::expected<T, std::string> required(std::string_view key) const {
    auto v = member(key);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v == nullptr)
      return std::unexpected(fail(key, "command " + command_ + " missing required key " + std::string(key)));
    T out{};
    if (auto st = read_json(**v, out); !st) return std::unexpected(fail(key, st.error().message));
    return out;
  }

  /// The argument `key`; a missing member or null is absent.
  template <class T>
  [[nodiscard]] std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    auto v = member(key);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v == nullptr || (*v)->is_null()) return std::optional<T>{};
    T out{};
    if (auto st = read_json(**v, out); !st) return std::unexpected(fail(key, st.error().message));
    return std::optional<T>(std::move(out));
  }

 private:
  // The member, or null when missing; an error for a bytes payload.
  [[nodiscard]] std::expected<const json::JsonValue*, std::string> member(std::string_view key) const;
  [[nodiscard]] std::string fail(std::string_view key, std::string_view reason) const;

  std::string command_;
  CommandPayload payload_;
};

}  // namespace tervik::client
