#pragma once
// The catalog stores' fetcher over the service's HTTPS client: one GET per file, the body capped while it is
// read, no redirect followed, the store's trust settings and its 10-second limit.
#include <string>

#include "catalog/fetcher.hpp"

namespace tervik::catalog {

/// Makes one HTTPS client per store from its FetchSettings. `public_roots_file_for_test` stands in for the
/// client's built-in public roots (empty: the client's own).
[[nodiscard]] FetcherFactory https_fetcher_factory(std::string public_roots_file_for_test = {});

}  // namespace tervik::catalog
