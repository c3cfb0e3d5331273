#include "client/page_assets.hpp"

#include <brotli/decode.h>

namespace tervik::client {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "q=0", "q=0.0", "q=0.000": the coding is refused.
bool refused(std::string_view params) {
  while (!params.empty()) {
    const auto semi = params.find(';');
    const std::string_view one = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (one.size() < 2 || (one[0] != 'q' && one[0] != 'Q') || one[1] != '=') continue;
    const std::string_view value = trim(one.substr(2));
    if (value.empty() || value[0] != '0') return false;
    for (char c : value.substr(1)) {
      if (c != '.' && c != '0') return false;
    }
    return true;
  }
  return false;
}

}  // namespace

const PageAsset& find_page_asset(std::string_view target) noexcept {
  const auto cut = target.find_first_of("?#");
  if (cut != std::string_view::npos) target = target.substr(0, cut);
  const auto assets = bundled_page_assets();
  const PageAsset* index = &assets.front();
  for (const PageAsset& a : assets) {
    if (a.path == target) return a;
    if (a.path == "/index.html") index = &a;
  }
  return *index;
}

bool accepts_brotli(std::string_view accept_encoding) noexcept {
  while (!accept_encoding.empty()) {
    const auto comma = accept_encoding.find(',');
    const std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    const auto semi = item.find(';');
    const std::string_view coding = trim(item.substr(0, semi));
    if (equals_ignoring_case(coding, "br")) {
      return semi == std::string_view::npos || !refused(item.substr(semi + 1));
    }
  }
  return false;
}

std::string decompress_page_asset(const PageAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t size = out.size();
  const auto result =
      BrotliDecoderDecompress(asset.brotli.size(), reinterpret_cast<const std::uint8_t*>(asset.brotli.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) return {};
  return out;
}

}  // namespace tervik::client
