// Fuzzes what the updater reads from the update server before trusting it. The first byte picks the reader:
//   0: the detached signature's forms; 1: the manifest's JSON and fields (as after a good signature);
//   2: the HTTPS address rule; 3: the version comparison of two texts split at the first NUL.
// Every reader must return a value or one non-empty error text, never crash or leak.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/update/https_url.hpp"
#include "client/update/manifest.hpp"
#include "client/update/release_keys.hpp"
#include "client/update/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tervik::update;
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      const auto sig = decode_signature_text({data + 1, size - 1});
      if (!sig && sig.error().to_string().empty()) std::abort();
      break;
    }
    case 1: {
      const auto m = read_release_manifest(body);
      if (!m && m.error().empty()) std::abort();
      break;
    }
    case 2: {
      const auto url = check_https_url(body, "URL");
      if (url ? !url->text.starts_with("https://") : url.error().empty()) std::abort();
      break;
    }
    default: {
      const std::size_t cut = body.find('\0');
      const std::string_view a = body.substr(0, cut);
      const std::string_view b = cut == std::string_view::npos ? std::string_view() : body.substr(cut + 1);
      // A version is never newer than itself.
      if (compare_versions(a, a) || compare_versions(b, b)) std::abort();
      (void)compare_versions(a, b);
      break;
    }
  }
  return 0;
}
