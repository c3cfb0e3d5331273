#pragma once
// The namespace pair of a Linux capture test, made only where that capture can run: root, `ip`, and nftables with
// TPROXY inside the game namespace. Tests skip with the reason otherwise.
#include <memory>
#include <optional>
#include <string>

#include "intercept/nft/nft_tproxy_backend.hpp"
#include "testing/netns.hpp"

namespace tervik::testing {

/// The pair; none, with the reason in `why_not`, when it cannot be made or the capture is not available in it.
[[nodiscard]] inline std::unique_ptr<NetnsPair> nft_capture_pair(std::string& why_not) {
  auto pair = NetnsPair::create(why_not);
  if (!pair) return nullptr;
  std::optional<std::expected<void, intercept::InterceptError>> usable;
  pair->in_game([&] { usable = intercept::nft_tproxy_available(); });
  if (!*usable) {
    why_not = usable->error().message();
    return nullptr;
  }
  return pair;
}

}  // namespace tervik::testing
