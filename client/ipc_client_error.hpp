#pragma once
// The desktop client's failures of one service call, each with the text the page shows.
#include <string>
#include <system_error>
#include <variant>

namespace tervik::client {

struct IpcClientError {
  enum class Kind { kUnavailable, kTimeout, kInvalidReply, kRefused, kMessage };
  Kind kind = Kind::kUnavailable;
  std::error_code io;  // kUnavailable: the error of connecting, writing or reading
  std::string text;    // kRefused: the service's reply code; kMessage: the finished text

  [[nodiscard]] static IpcClientError unavailable(std::error_code ec) { return {Kind::kUnavailable, ec, {}}; }
  [[nodiscard]] static IpcClientError timeout() { return {Kind::kTimeout, {}, {}}; }
  [[nodiscard]] static IpcClientError invalid_reply() { return {Kind::kInvalidReply, {}, {}}; }
  [[nodiscard]] static IpcClientError refused(std::string code) { return {Kind::kRefused, {}, std::move(code)}; }
  [[nodiscard]] static IpcClientError message(std::string text) { return {Kind::kMessage, {}, std::move(text)}; }

  friend bool operator==(const IpcClientError&, const IpcClientError&) = default;
};

/// The display text: Portuguese, fixed per kind.
[[nodiscard]] std::string format_ipc_error(const IpcClientError& error);

}  // namespace tervik::client
