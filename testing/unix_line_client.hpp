#pragma once
// A plain blocking client of a line protocol over a Unix-domain socket, for tests that talk to a server the
// way a careless or hostile client would (oversized lines, half lines, closing early). Every read has a time
// limit so a server that never answers fails the test instead of hanging it.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tervik::testing {

class UnixLineClient {
 public:
  UnixLineClient() = default;
  ~UnixLineClient();
  UnixLineClient(UnixLineClient&& o) noexcept;
  UnixLineClient& operator=(UnixLineClient&&) = delete;
  UnixLineClient(const UnixLineClient&) = delete;
  UnixLineClient& operator=(const UnixLineClient&) = delete;

  /// Connects; nullopt when the connect fails (errno is kept in last_errno()).
  [[nodiscard]] static std::optional<UnixLineClient> connect(const std::string& path,
                                                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

  /// Writes all bytes; false on failure.
  bool send(std::string_view bytes);
  /// Ends the writing half (the server sees end of stream).
  void shutdown_write();
  /// The next line without its line feed; nullopt on end of stream, error or time-out.
  [[nodiscard]] std::optional<std::string> read_line();
  /// True when the server closed the connection (end of stream) before the time limit.
  [[nodiscard]] bool closed_by_peer();

  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] static int last_errno() noexcept;

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace tervik::testing
