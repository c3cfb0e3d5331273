// Fuzzes the readers of the catalog's distribution files: pointers, and deltas applied to a base object.
//
// The first byte picks what the rest is:
//   0: a pointer text ("latest.json");
//   1: base object bytes, a zero byte, then a delta text in which every "BASE" is replaced by the base's digest,
//      so the edits themselves are applied instead of stopping at the base check.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "catalog/delta.hpp"
#include "catalog/pointer.hpp"
#include "common/sha256.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tervik;
  using namespace tervik::catalog;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    const auto p = read_catalog_pointer(rest);
    if (p && p->sha256.size() != 64) std::abort();
    return 0;
  }
  const auto split = rest.find('\0');
  if (split == std::string_view::npos) return 0;
  const std::string_view base_text = rest.substr(0, split);
  const ByteSpan base(reinterpret_cast<const std::uint8_t*>(base_text.data()), base_text.size());
  std::string delta(rest.substr(split + 1));
  const std::string digest = sha256_hex(base);
  for (auto at = delta.find("BASE"); at != std::string::npos; at = delta.find("BASE", at + digest.size())) {
    delta.replace(at, 4, digest);
  }
  const auto out = apply_catalog_delta(base, delta);
  if (out && out->size() > kMaxDeltaOutput) std::abort();
  if (!out && out.error().text.empty()) std::abort();
  return 0;
}
