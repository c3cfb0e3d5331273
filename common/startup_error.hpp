#pragma once
// The error that ends the service's start: a chain of context texts, outermost first, reported once
// on standard error.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tervik {

class StartupError {
 public:
  /// An error with a single text and no causes.
  explicit StartupError(std::string text) { chain_.push_back(std::move(text)); }

  /// This error placed under a new outer context text; the previous texts become its causes.
  [[nodiscard]] StartupError context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  [[nodiscard]] StartupError context(std::string outer) const& { return StartupError(*this).context(std::move(outer)); }

  /// The outermost text first, then each cause.
  [[nodiscard]] const std::vector<std::string>& chain() const noexcept { return chain_; }
  [[nodiscard]] const std::string& text() const noexcept { return chain_.front(); }

  /// The outer text; with causes, a blank line, "Caused by:" and each cause on its own line indented
  /// by four spaces, numbered from 0 when there are two or more. No final line feed.
  [[nodiscard]] std::string debug_rendering() const;

 private:
  std::vector<std::string> chain_;
};

/// The report written to standard error when the start fails: "Error: ", the debug rendering, "\n".
[[nodiscard]] std::string startup_report(const StartupError& error);

}  // namespace tervik
