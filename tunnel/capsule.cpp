#include "tunnel/capsule.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace tervik::tunnel {

std::size_t varint_size(std::uint64_t value) noexcept {
  if (value < 64) return 1;
  if (value < 16'384) return 2;
  if (value < (std::uint64_t{1} << 30)) return 4;
  return 8;
}

std::size_t write_varint(std::uint64_t value, std::uint8_t* out) noexcept {
  assert(value <= kVarintMax);
  const std::size_t n = varint_size(value);
  const std::uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xC0;
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (n - 1 - i)));
  out[0] |= prefix;
  return n;
}

void put_varint(std::uint64_t value, Bytes& buffer) {
  std::uint8_t tmp[8];
  const std::size_t n = write_varint(value, tmp);
  buffer.insert(buffer.end(), tmp, tmp + n);
}

std::optional<DecodedVarint> read_varint(ByteSpan bytes) noexcept {
  if (bytes.empty()) return std::nullopt;
  const std::size_t n = std::size_t{1} << (bytes[0] >> 6);
  if (bytes.size() < n) return std::nullopt;
  std::uint64_t v = bytes[0] & 0x3F;
  for (std::size_t i = 1; i < n; ++i) v = (v << 8) | bytes[i];
  return DecodedVarint{v, n};
}

Bytes encode_capsule(std::uint64_t context_id, ByteSpan payload) {
  const std::uint64_t length = varint_size(context_id) + payload.size();
  Bytes out(varint_size(kDatagramCapsuleType) + varint_size(length) + length);
  std::uint8_t* p = out.data();
  p += write_varint(kDatagramCapsuleType, p);
  p += write_varint(length, p);
  p += write_varint(context_id, p);
  if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());
  return out;
}

ParsedCapsule parse_capsule(ByteSpan bytes) noexcept {
  const auto type = read_varint(bytes);
  if (!type || bytes.size() == type->size) return NeedMore{};
  const auto length = read_varint(bytes.subspan(type->size));
  if (!length) return NeedMore{};
  const std::size_t header = type->size + length->size;
  if (length->value > kCapsuleBufferLimit - header) return CapsuleError{kCapsuleTooLarge};
  const std::size_t total = header + static_cast<std::size_t>(length->value);
  if (bytes.size() < total) return NeedMore{};
  if (type->value != kDatagramCapsuleType) return SkipCapsule{type->value, total};
  const ByteSpan body = bytes.subspan(header, static_cast<std::size_t>(length->value));
  if (body.empty()) return CapsuleError{kMalformedContextId};
  const std::size_t context_size = std::size_t{1} << (body[0] >> 6);
  if (context_size > body.size()) return CapsuleError{kMalformedContextId};
  const auto context = read_varint(body);
  return DatagramCapsule{body.subspan(context_size), context->value, total};
}

bool CapsuleBuffer::append(ByteSpan bytes) {
  if (size() + bytes.size() > kCapsuleBufferLimit) return false;
  if (head_ > 0 && data_.size() + bytes.size() > data_.capacity()) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  data_.insert(data_.end(), bytes.begin(), bytes.end());
  return true;
}

void CapsuleBuffer::consume(std::size_t n) noexcept {
  head_ += n;
  if (head_ == data_.size()) {
    data_.clear();
    head_ = 0;
  }
}

std::expected<std::optional<DatagramCapsule>, crypto::FrameError> CapsuleBuffer::front_datagram() {
  while (!empty()) {
    const ParsedCapsule parsed = parse_capsule({data_.data() + head_, size()});
    if (std::holds_alternative<NeedMore>(parsed)) return std::nullopt;
    if (const auto* skip = std::get_if<SkipCapsule>(&parsed)) {
      consume(skip->total);
      continue;
    }
    if (const auto* err = std::get_if<CapsuleError>(&parsed)) {
      return std::unexpected(crypto::FrameError::malformed_capsule(std::string(err->text)));
    }
    return std::get<DatagramCapsule>(parsed);
  }
  return std::nullopt;
}

std::expected<std::optional<Bytes>, crypto::FrameError> CapsuleBuffer::next_datagram() {
  auto d = front_datagram();
  if (!d) return std::unexpected(std::move(d.error()));
  if (!*d) return std::nullopt;
  Bytes payload((*d)->payload.begin(), (*d)->payload.end());
  consume((*d)->total);
  return payload;
}

std::expected<std::optional<std::size_t>, crypto::FrameError> CapsuleBuffer::next_datagram_into(MutableByteSpan out) {
  auto d = front_datagram();
  if (!d) return std::unexpected(std::move(d.error()));
  if (!*d) return std::nullopt;
  const std::size_t n = std::min(out.size(), (*d)->payload.size());
  if (n > 0) std::memcpy(out.data(), (*d)->payload.data(), n);
  consume((*d)->total);
  return n;
}

}  // namespace tervik::tunnel
