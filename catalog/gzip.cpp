#include "catalog/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>

namespace tervik::catalog {
namespace {

constexpr int kGzipWindowBits = 16 + MAX_WBITS;  // gzip wrapper only: a raw or zlib stream is a bad header

std::string zlib_text(const z_stream& s, int rc) {
  if (s.msg != nullptr) return s.msg;
  const char* text = zError(rc);
  return text != nullptr ? text : "zlib error";
}

// zlib counts input in uInt: feed a large span in pieces.
uInt next_piece(std::size_t remaining) {
  return static_cast<uInt>(std::min<std::size_t>(remaining, std::numeric_limits<uInt>::max()));
}

}  // namespace

GunzipResult gunzip_bounded(ByteSpan compressed, std::size_t max_output) {
  GunzipResult result;
  const auto fault = [&result](std::string text) {
    result.outcome = GunzipResult::Outcome::Fault;
    result.output.clear();
    result.fault = std::move(text);
    return std::move(result);
  };
  z_stream s{};
  if (const int rc = inflateInit2(&s, kGzipWindowBits); rc != Z_OK) return fault(zlib_text(s, rc));
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&s};

  std::size_t fed = 0;
  std::array<std::uint8_t, kGunzipChunk> chunk{};
  const std::size_t limit = max_output == std::numeric_limits<std::size_t>::max() ? max_output : max_output + 1;
  for (;;) {
    if (s.avail_in == 0 && fed < compressed.size()) {
      s.next_in = const_cast<Bytef*>(compressed.data() + fed);
      s.avail_in = next_piece(compressed.size() - fed);
      fed += s.avail_in;
    }
    const std::size_t room = std::min(chunk.size(), limit - result.output.size());
    s.next_out = chunk.data();
    s.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&s, Z_NO_FLUSH);
    result.output.append(reinterpret_cast<const char*>(chunk.data()), room - s.avail_out);
    if (rc == Z_STREAM_END) {
      if (s.avail_in != 0 || fed != compressed.size()) return fault("trailing data after the gzip member");
      if (result.output.size() > max_output) break;
      return result;
    }
    if (result.output.size() > max_output) break;
    if (rc == Z_BUF_ERROR && s.avail_in == 0 && fed == compressed.size()) return fault("unexpected end of file");
    if (rc != Z_OK && rc != Z_BUF_ERROR) return fault(zlib_text(s, rc));
  }
  result.outcome = GunzipResult::Outcome::TooLarge;
  return result;
}

std::expected<Bytes, std::string> gzip_compress(ByteSpan data) {
  z_stream s{};
  int rc = deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return std::unexpected(zlib_text(s, rc));
  struct End {
    z_stream* s;
    ~End() { deflateEnd(s); }
  } end{&s};
  Bytes out(deflateBound(&s, static_cast<uLong>(data.size())) + 32);
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  rc = deflate(&s, Z_FINISH);
  if (rc != Z_STREAM_END) return std::unexpected(zlib_text(s, rc));
  out.resize(s.total_out);
  return out;
}

}  // namespace tervik::catalog
