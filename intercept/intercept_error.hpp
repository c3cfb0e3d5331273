#pragma once
// The interception layer's one error type: each variant names the capture mechanism that failed and
// carries its cause. Linux mechanisms have variants too; the callout-driver and WinDivert paths only
// produce `Wfp` and `Io`.
#include <cstdint>
#include <string>
#include <variant>

namespace tervik::intercept {

class InterceptError {
 public:
  enum class Kind : std::uint8_t {
    WinDivert,
    Wfp,
    EbpfUnsupported,
    InsufficientCapabilities,
    TunNetns,
    Cgroup,
    ProcessNotFound,
    Tc,
    Io,
  };

  [[nodiscard]] static InterceptError win_divert(std::string text) { return {Kind::WinDivert, std::move(text)}; }
  [[nodiscard]] static InterceptError wfp(std::string text) { return {Kind::Wfp, std::move(text)}; }
  [[nodiscard]] static InterceptError ebpf_unsupported(std::string text) {
    return {Kind::EbpfUnsupported, std::move(text)};
  }
  [[nodiscard]] static InterceptError insufficient_capabilities(std::string required, std::string missing) {
    InterceptError e{Kind::InsufficientCapabilities, std::move(required)};
    e.second_ = std::move(missing);
    return e;
  }
  [[nodiscard]] static InterceptError tun_netns(std::string text) { return {Kind::TunNetns, std::move(text)}; }
  [[nodiscard]] static InterceptError cgroup(std::uint32_t pid, std::string reason) {
    InterceptError e{Kind::Cgroup, std::move(reason)};
    e.pid_ = pid;
    return e;
  }
  [[nodiscard]] static InterceptError process_not_found(std::uint32_t pid) {
    InterceptError e{Kind::ProcessNotFound, {}};
    e.pid_ = pid;
    return e;
  }
  [[nodiscard]] static InterceptError tc(std::string text) { return {Kind::Tc, std::move(text)}; }
  /// An I/O error; `text` is the I/O error's own display text.
  [[nodiscard]] static InterceptError io(std::string text) { return {Kind::Io, std::move(text)}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  /// The cause: the variant's text, `required` for InsufficientCapabilities, `reason` for Cgroup.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] const std::string& missing() const noexcept { return second_; }
  [[nodiscard]] std::uint32_t pid() const noexcept { return pid_; }

  /// The display text, e.g. "WFP callout driver error: <text>".
  [[nodiscard]] std::string message() const;
  /// The debug form: the variant name with its fields.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const InterceptError&, const InterceptError&) = default;

 private:
  InterceptError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::string second_;
  std::uint32_t pid_ = 0;
};

}  // namespace tervik::intercept
