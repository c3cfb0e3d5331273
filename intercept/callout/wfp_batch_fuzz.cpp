// Received callout-driver batches are outside input: parsing must never read past the bytes, and whatever
// parses must build back into a batch that parses to the same packets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "intercept/callout/wfp_v3.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tervik::intercept;
  PacketList packets;
  const auto parsed = parse_wfp_batch(tervik::ByteSpan(data, size), packets);
  if (!parsed) {
    if (!packets.empty()) std::abort();
    return 0;
  }
  tervik::Bytes rebuilt;
  if (!build_wfp_batch(packets, *parsed, rebuilt)) std::abort();
  PacketList again;
  if (!parse_wfp_batch(rebuilt, again) || again.size() != packets.size()) std::abort();
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (!(again[i].payload == packets[i].payload) || again[i].dst_port != packets[i].dst_port ||
        again[i].inbound != packets[i].inbound) {
      std::abort();
    }
  }
  return 0;
}
