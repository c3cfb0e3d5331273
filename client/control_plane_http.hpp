#pragma once
// The client's seam to the control plane: one HTTPS exchange with a total time limit and a capped reply.
// The production client sits behind this interface so commands can be tested against a fake and the HTTPS
// layer can change without touching them.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/env.hpp"

namespace tervik::client {

inline constexpr std::size_t kMaxControlReply = 1 << 20;

struct HttpExchange {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds limit{4000};
};

struct HttpReply {
  unsigned status = 0;
  std::string body;
};

class ControlPlaneHttp {
 public:
  virtual ~ControlPlaneHttp() = default;
  /// One exchange; the error is the HTTP client's own text (connection, TLS, time limit, bad URL, a reply over
  /// kMaxControlReply).
  virtual boost::asio::awaitable<std::expected<HttpReply, std::string>> exchange(const HttpExchange& request) = 0;
};

/// TERVIK_CONTROL_URL exactly as set (valid UTF-8), else the build's control-plane endpoint
/// (control::kBuiltinControlUrl, the one the service uses too). Read at every call.
[[nodiscard]] std::string control_plane_base_url(const Environment& env);
/// The base without its trailing slashes, then `path`.
[[nodiscard]] std::string control_plane_url(std::string_view base, std::string_view path);
/// False for a header value that could end the header line early (CR, LF or NUL in it).
[[nodiscard]] bool is_safe_header_value(std::string_view value) noexcept;

}  // namespace tervik::client
