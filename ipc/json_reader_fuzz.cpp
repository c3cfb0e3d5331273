// Parses arbitrary bytes; whatever parses must write back to text that parses to the same text again, and
// the record readers must refuse or accept it without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ipc/response.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = tervik::json::parse_json(text);
  if (!doc) {
    if (doc.error().message.empty() || !doc.error().has_position()) std::abort();
    return 0;
  }
  const std::string once = tervik::json::to_json(*doc);
  auto again = tervik::json::parse_json(once);
  if (!again) std::abort();
  if (tervik::json::to_json(*again) != once) std::abort();

  tervik::ipc::IpcResponse reply;
  if (tervik::ipc::read_json(*doc, reply)) {
    const std::string encoded = tervik::ipc::encode_ipc_response(reply);
    auto decoded = tervik::ipc::read_ipc_response(encoded);
    if (!decoded || tervik::ipc::encode_ipc_response(*decoded) != encoded) std::abort();
  }
  return 0;
}
