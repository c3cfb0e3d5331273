#pragma once
// The page the window and the bridge serve: three assets built from client/page/ and stored Brotli-compressed
// in the program (the build generates bundled_page_assets()).
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tervik::client {

struct PageAsset {
  std::string_view path;  // "/index.html", "/assets/..."
  std::string_view content_type;
  std::string_view brotli;  // the stored bytes
  std::size_t size = 0;     // the bytes once decompressed
};

/// Every asset of the built page; defined by the generated source.
[[nodiscard]] std::span<const PageAsset> bundled_page_assets() noexcept;

/// The asset for a request target (query and fragment ignored); a path that names no asset gets "/index.html".
[[nodiscard]] const PageAsset& find_page_asset(std::string_view target) noexcept;

/// Whether an Accept-Encoding header value admits "br" (a q-value of 0 refuses it).
[[nodiscard]] bool accepts_brotli(std::string_view accept_encoding) noexcept;

/// The asset's decompressed bytes, for a client that does not take Brotli. Empty when the stored bytes are
/// damaged, which the build's own round trip rules out.
[[nodiscard]] std::string decompress_page_asset(const PageAsset& asset);

}  // namespace tervik::client
