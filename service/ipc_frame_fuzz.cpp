// Frames from arbitrary bytes in arbitrary pieces: no frame is ever longer than the limit or ends in white
// space, and the reader never holds more than one frame and one read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/ipc_frame_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max = 1 + data[0] % 64;
  const std::size_t chunk = 1 + data[1] % 16;
  std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  tervik::service::IpcFrameReader reader(max);
  using Kind = tervik::service::IpcFrameReader::Kind;
  auto check = [&](Kind k) {
    if (k != Kind::kFrame) return;
    const auto f = reader.frame();
    if (f.empty() || f.size() > max) std::abort();
    const char last = f.back();
    if (last == ' ' || last == '\t' || last == '\n' || last == '\r' || last == '\f') std::abort();
  };
  while (true) {
    Kind k = reader.next();
    check(k);
    if (k == Kind::kFrame) continue;
    if (k == Kind::kTooLarge) return 0;
    if (reader.pending() > max + 1 + chunk) std::abort();
    if (input.empty()) break;
    const std::size_t n = input.size() < chunk ? input.size() : chunk;
    reader.push(input.substr(0, n));
    input.remove_prefix(n);
  }
  check(reader.finish());
  return 0;
}
