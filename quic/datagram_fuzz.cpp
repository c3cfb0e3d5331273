// Fuzzes the decoding of received relay datagrams and the receive-side filter. Decoded messages are re-encoded and
// must give back the input bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quic/datagram_receive.hpp"
#include "quic/session_datagram.hpp"

using namespace tervik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan in(data, size);
  auto decoded = quic::decode_session_datagram(in);
  if (decoded) {
    auto again = quic::encode_session_datagram(decoded->message, decoded->clock_ms);
    if (!again || again->size() != size || !std::equal(again->begin(), again->end(), data)) std::abort();
  }
  // The filter with a session clock taken from the input, counting into a session without a connection.
  static const MonoTime epoch{std::chrono::seconds(1)};
  quic::RelaySession session(epoch, nullptr, {}, size >= 8 ? load_be64(data) ^ 0x40 : 0, 1300, 0);
  (void)quic::filter_received_datagram(session, in, epoch + std::chrono::milliseconds(size));
  return 0;
}
