// Fuzzes capsule parsing and the capsule buffer. The input is fed to the buffer in chunks whose sizes
// come from the input itself; every datagram taken out must lie inside what was appended, and the
// buffer never holds more than its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tunnel/capsule.hpp"

using namespace tervik;
using namespace tervik::tunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One-shot parse of the whole input.
  const ParsedCapsule p = parse_capsule({data, size});
  if (const auto* d = std::get_if<DatagramCapsule>(&p)) {
    if (d->total > size || d->payload.data() < data || d->payload.data() + d->payload.size() > data + size)
      std::abort();
  }
  if (const auto* s = std::get_if<SkipCapsule>(&p)) {
    if (s->total > size || s->type == 0) std::abort();
  }

  // Varint round trip of the first eight bytes.
  if (auto v = read_varint({data, size})) {
    Bytes out;
    put_varint(v->value, out);
    if (out.size() > v->size || read_varint(out)->value != v->value) std::abort();
  }

  // Streamed through the buffer.
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  CapsuleBuffer buf;
  std::size_t appended = 0, taken = 0;
  std::uint8_t out[512];
  for (std::size_t pos = 1; pos < size; pos += chunk) {
    const std::size_t n = std::min(chunk, size - pos);
    if (!buf.append({data + pos, n})) return 0;
    appended += n;
    for (;;) {
      std::size_t got = 0;
      if (pos & 1) {
        auto d = buf.next_datagram_into(out);
        if (!d) return 0;  // malformed at the front: a real stream ends here
        if (!*d) break;
        got = **d;
      } else {
        auto d = buf.next_datagram();
        if (!d) return 0;
        if (!*d) break;
        got = (*d)->size();
      }
      taken += got;
    }
    if (buf.size() > kCapsuleBufferLimit || taken > appended) std::abort();
  }
  return 0;
}
