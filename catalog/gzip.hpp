#pragma once
// gzip (RFC 1952) on zlib: a bounded streaming inflate for catalog objects, and the compressor that tools and
// tests make objects with.
#include <cstddef>
#include <expected>
#include <string>

#include "common/bytes.hpp"

namespace tervik::catalog {

/// Output of gunzip_bounded: the text, or a decompressor fault, or more output than allowed.
struct GunzipResult {
  enum class Outcome : std::uint8_t { Ok, TooLarge, Fault };
  Outcome outcome = Outcome::Ok;
  std::string output;  // Ok: the whole content; TooLarge: the first max_output + 1 bytes
  std::string fault;   // Fault: the decompressor's text
};

/// Read buffer of the streaming inflate.
inline constexpr std::size_t kGunzipChunk = 32'768;

/// Inflates exactly one gzip member through a buffer of kGunzipChunk bytes, producing at most max_output + 1
/// bytes whatever the input, so a small bomb costs no more than that. Faults (zlib's text where it gives one):
/// a bad header or stream, a check failure, a stream that ends early ("unexpected end of file"), and any byte
/// after the first member ("trailing data after the gzip member": concatenated members are not accepted).
[[nodiscard]] GunzipResult gunzip_bounded(ByteSpan compressed, std::size_t max_output);

/// One gzip member holding `data` (default level). Errors: zlib's text (only out of memory in practice).
[[nodiscard]] std::expected<Bytes, std::string> gzip_compress(ByteSpan data);

}  // namespace tervik::catalog
