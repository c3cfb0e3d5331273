#pragma once
// The page the window and the bridge serve. Until the full page is built, a small placeholder that shows the
// service status stands in for it through the same asset path.
#include <string_view>

namespace tervik::client {

struct PageAsset {
  std::string_view content_type;
  std::string_view body;
};

/// The asset for a request target (query and fragment ignored); a path that names no asset gets "/index.html".
[[nodiscard]] PageAsset find_page_asset(std::string_view target) noexcept;

}  // namespace tervik::client
