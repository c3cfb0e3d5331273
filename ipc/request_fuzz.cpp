// Reads arbitrary bytes as a request line; an accepted envelope must survive the client's written form:
// written, read back and written again it gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipc/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto envelope = tervik::ipc::read_ipc_envelope(frame);
  if (!envelope) return 0;
  (void)tervik::ipc::debug_string(envelope->request);
  (void)tervik::ipc::debug_string(envelope->request, true);
  const std::string written = tervik::ipc::write_ipc_envelope(envelope->token.expose(), envelope->request);
  auto back = tervik::ipc::read_ipc_envelope(written);
  if (!back) std::abort();
  if (tervik::ipc::write_ipc_envelope(back->token.expose(), back->request) != written) std::abort();
  return 0;
}
