#include "common/startup_error.hpp"

#include <fmt/core.h>

namespace tervik {
namespace {

// Writes text with every line after the first indented by `indent`, so a multi-line cause stays
// visibly inside its entry.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '\n' && i + 1 < text.size()) out += indent;
  }
}

}  // namespace

std::string StartupError::debug_rendering() const {
  std::string out = chain_.front();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  const bool numbered = chain_.size() > 2;
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    out += '\n';
    if (numbered) {
      out += fmt::format("{:>5}: ", i - 1);
      append_indented(out, chain_[i], "       ");
    } else {
      out += "    ";
      append_indented(out, chain_[i], "    ");
    }
  }
  return out;
}

std::string startup_report(const StartupError& error) {
  return "Error: " + error.debug_rendering() + "\n";
}

}  // namespace tervik
