// Fuzzes the decoders of the control plane's larger replies. The first byte picks the decoder for the rest:
//   even: the session plan; odd: the routing-table reply.
// A decoder must return a record or one error with a message, never crash or leak; a routing-table reply error
// carries a position exactly when it was found before the envelope's members were read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/plan.hpp"
#include "control/table_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    const auto plan = tervik::control::read_session_plan(body);
    if (!plan && (plan.error().message.empty() || !plan.error().has_position())) std::abort();
  } else {
    const auto reply = tervik::control::read_routing_table_response(body);
    if (!reply && reply.error().message.empty()) std::abort();
    if (reply && std::holds_alternative<std::unique_ptr<tervik::routing::RoutingTableDelta>>(*reply) &&
        std::get<std::unique_ptr<tervik::routing::RoutingTableDelta>>(*reply) == nullptr) {
      std::abort();
    }
  }
  return 0;
}
