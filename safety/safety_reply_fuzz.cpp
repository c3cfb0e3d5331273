// Reads arbitrary bytes as a reply of the kill-switch endpoint: the body is cut from the headers and read as
// the status record; whatever is accepted must hold the record's invariants and the kept texts' caps must cut
// it at character boundaries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/utf8.hpp"
#include "safety/game_id.hpp"
#include "safety/kill_switch_service.hpp"
#include "safety/safety_endpoint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  auto status = tervik::safety::parse_safety_status(tervik::safety::reply_body(reply));
  if (!status) return 0;
  for (const auto& e : status->active_killswitches) {
    if (!tervik::is_valid_utf8(e.game_id) || !tervik::is_valid_utf8(e.reason)) std::abort();
    const auto reason = tervik::safety::truncate_utf8(e.reason, tervik::safety::kMaxReasonBytes);
    if (reason.size() > tervik::safety::kMaxReasonBytes || !tervik::is_valid_utf8(reason)) std::abort();
    (void)tervik::safety::lookup_game_id(e.game_id);
  }
  return 0;
}
