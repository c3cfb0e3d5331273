// Settings texts come from the environment and from files an administrator (or anyone who can write
// the credentials folder) controls: none of their readers may crash, and each keeps its invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/env.hpp"
#include "common/socket_address.hpp"
#include "common/utf8.hpp"
#include "service/persisted_config.hpp"
#include "service/service_config.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tervik;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string quoted = quote_text(text);
  check(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  for (const char c : quoted) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);

  if (is_valid_utf8(text)) {
    const std::string_view trimmed = trim_white_space(text);
    check(is_valid_utf8(trimmed));
    check(text.find(trimmed) != std::string_view::npos);
    for (const std::string_view item : split_list_items(text)) check(!item.empty() && item == trim_white_space(item));
    for (const auto& s : service::parse_v2_env(text)) {
      check(s.key.starts_with("TERVIK_") && s.key.find('=') == std::string::npos);
    }
    (void)service::parse_hex_key32(text);
    (void)service::split_relay_list(text, "TERVIK_RELAYS");
    (void)service::split_uid_list(text, "TERVIK_IPC_ALLOWED_UIDS");
    (void)service::socket_path_for_pipe(text);
  } else {
    check(is_valid_utf8(to_utf8_lossy(text)));
  }

  if (const auto addr = parse_socket_address(text)) {
    const auto again = parse_socket_address(to_string(*addr));
    check(again && *again == *addr);
  }
  return 0;
}
