#include "quic/session_datagram.hpp"

#include <algorithm>

#include "quic/relay_wire.hpp"

namespace tervik::quic {
namespace {

bool same_bytes(ByteSpan a, ByteSpan b) noexcept {
  return std::ranges::equal(a, b);
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

Ipv4Octets load_address(const std::uint8_t* p) noexcept {
  return {p[0], p[1], p[2], p[3]};
}

}  // namespace

bool operator==(const FlowOpen& a, const FlowOpen& b) noexcept {
  return a.flow_id == b.flow_id && a.sequence == b.sequence && a.destination == b.destination && a.port == b.port &&
         same_bytes(a.payload, b.payload);
}
bool operator==(const FlowOpenTagged& a, const FlowOpenTagged& b) noexcept {
  return a.flow_id == b.flow_id && a.sequence == b.sequence && a.path_tag == b.path_tag &&
         a.destination == b.destination && a.port == b.port && same_bytes(a.payload, b.payload);
}
bool operator==(const FlowData& a, const FlowData& b) noexcept {
  return a.flow_id == b.flow_id && a.sequence == b.sequence && same_bytes(a.payload, b.payload);
}

std::uint8_t type_byte_of(const SessionDatagram& message) noexcept {
  static constexpr std::uint8_t kTypes[] = {wire::kTypeFlowOpen,   wire::kTypeFlowOpenTagged, wire::kTypeFlowData,
                                            wire::kTypeFlowClose,  wire::kTypeFlowRejected,   wire::kTypeProbe,
                                            wire::kTypeProbeReply, wire::kTypeRelayNotice};
  return kTypes[message.index()];
}

std::size_t fixed_size_of(const SessionDatagram& message) noexcept {
  static constexpr std::size_t kBodies[] = {wire::kFlowOpenBody,   wire::kFlowOpenTaggedBody, wire::kFlowDataBody,
                                            wire::kFlowCloseBody,  wire::kFlowRejectedBody,   wire::kProbeBody,
                                            wire::kProbeReplyBody, wire::kRelayNoticeBody};
  return wire::kHeader + kBodies[message.index()];
}

bool is_data_message(const SessionDatagram& message) noexcept {
  return message.index() <= 2;
}

std::expected<Bytes, QuicError> encode_session_datagram(const SessionDatagram& message, std::uint64_t clock_ms) {
  const ByteSpan payload = std::visit(
      Overload{[](const FlowOpen& m) { return m.payload; }, [](const FlowOpenTagged& m) { return m.payload; },
               [](const FlowData& m) { return m.payload; }, [](const auto&) { return ByteSpan{}; }},
      message);
  if (payload.size() > wire::kMaxPayload) return std::unexpected(QuicError::of(QuicErrorKind::PayloadTooLarge));
  const std::size_t fixed = fixed_size_of(message);
  Bytes out(fixed + payload.size());
  std::uint8_t* p = out.data();
  store_be64(p, clock_ms);
  p[wire::kClock] = type_byte_of(message);
  p += wire::kHeader;
  std::visit(Overload{[&](const FlowOpen& m) {
                        store_be32(p, m.flow_id);
                        store_be32(p + 4, m.sequence);
                        std::ranges::copy(m.destination, p + 8);
                        store_be16(p + 12, m.port);
                      },
                      [&](const FlowOpenTagged& m) {
                        store_be32(p, m.flow_id);
                        store_be32(p + 4, m.sequence);
                        p[8] = m.path_tag;
                        std::ranges::copy(m.destination, p + 9);
                        store_be16(p + 13, m.port);
                      },
                      [&](const FlowData& m) {
                        store_be32(p, m.flow_id);
                        store_be32(p + 4, m.sequence);
                      },
                      [&](const FlowClose& m) {
                        store_be32(p, m.flow_id);
                        p[4] = m.code;
                      },
                      [&](const FlowRejected& m) {
                        store_be32(p, m.flow_id);
                        p[4] = m.code;
                      },
                      [&](const Probe& m) {
                        store_be32(p, m.probe_tag);
                        store_be32(p + 4, m.sequence);
                        p[8] = m.flag;
                        store_be16(p + 9, m.selector);
                      },
                      [&](const ProbeReply& m) {
                        store_be32(p, m.probe_tag);
                        store_be32(p + 4, m.sequence);
                        p[8] = m.reply_status;
                        store_be32(p + 9, m.relay_rx_to_tx_us);
                        store_be32(p + 13, m.egress_rtt_us);
                      },
                      [&](const RelayNotice& m) {
                        p[0] = m.notice_code;
                        p[1] = m.notice_flags;
                      }},
             message);
  if (!payload.empty()) std::ranges::copy(payload, out.data() + fixed);
  return out;
}

std::expected<DecodedDatagram, DecodeError> decode_session_datagram(ByteSpan in) noexcept {
  using K = DecodeErrorKind;
  if (in.size() < wire::kHeader) return std::unexpected(DecodeError{K::TooShort});
  if (in.size() > wire::kMaxDatagram) return std::unexpected(DecodeError{K::TooLong});
  const std::uint64_t clock = load_be64(in.data());
  const std::uint8_t type = in[wire::kClock];
  const std::uint8_t* p = in.data() + wire::kHeader;
  const std::size_t body = in.size() - wire::kHeader;

  // Data messages: a minimum length and a payload cap.
  auto data_check = [&](std::size_t fixed_body) -> std::expected<void, DecodeError> {
    if (body < fixed_body) return std::unexpected(DecodeError{K::TooShort});
    if (body - fixed_body > wire::kMaxPayload) return std::unexpected(DecodeError{K::TooLong});
    return {};
  };
  // Fixed-size messages: exactly their size.
  auto exact_check = [&](std::size_t fixed_body) -> std::expected<void, DecodeError> {
    if (body < fixed_body) return std::unexpected(DecodeError{K::TooShort});
    if (body > fixed_body) return std::unexpected(DecodeError{K::TooLong});
    return {};
  };
  auto bad_field = [] { return std::unexpected(DecodeError{K::BadField}); };

  switch (type) {
    case wire::kTypeFlowOpen: {
      if (auto c = data_check(wire::kFlowOpenBody); !c) return std::unexpected(c.error());
      return DecodedDatagram{clock, FlowOpen{load_be32(p), load_be32(p + 4), load_address(p + 8), load_be16(p + 12),
                                             in.subspan(wire::kFlowOpenHeader)}};
    }
    case wire::kTypeFlowOpenTagged: {
      if (auto c = data_check(wire::kFlowOpenTaggedBody); !c) return std::unexpected(c.error());
      return DecodedDatagram{clock, FlowOpenTagged{load_be32(p), load_be32(p + 4), p[8], load_address(p + 9),
                                                   load_be16(p + 13), in.subspan(wire::kFlowOpenTaggedHeader)}};
    }
    case wire::kTypeFlowData: {
      if (auto c = data_check(wire::kFlowDataBody); !c) return std::unexpected(c.error());
      return DecodedDatagram{clock, FlowData{load_be32(p), load_be32(p + 4), in.subspan(wire::kFlowDataHeader)}};
    }
    case wire::kTypeFlowClose: {
      if (auto c = exact_check(wire::kFlowCloseBody); !c) return std::unexpected(c.error());
      return DecodedDatagram{clock, FlowClose{load_be32(p), p[4]}};
    }
    case wire::kTypeFlowRejected: {
      if (auto c = exact_check(wire::kFlowRejectedBody); !c) return std::unexpected(c.error());
      if (p[4] < wire::kRejectCodeMin || p[4] > wire::kRejectCodeMax) return bad_field();
      return DecodedDatagram{clock, FlowRejected{load_be32(p), p[4]}};
    }
    case wire::kTypeProbe: {
      if (auto c = exact_check(wire::kProbeBody); !c) return std::unexpected(c.error());
      if (p[8] > wire::kProbeFlagMax) return bad_field();
      return DecodedDatagram{clock, Probe{load_be32(p), load_be32(p + 4), p[8], load_be16(p + 9)}};
    }
    case wire::kTypeProbeReply: {
      if (auto c = exact_check(wire::kProbeReplyBody); !c) return std::unexpected(c.error());
      if (p[8] > wire::kReplyStatusMax) return bad_field();
      return DecodedDatagram{clock,
                             ProbeReply{load_be32(p), load_be32(p + 4), p[8], load_be32(p + 9), load_be32(p + 13)}};
    }
    case wire::kTypeRelayNotice: {
      if (auto c = exact_check(wire::kRelayNoticeBody); !c) return std::unexpected(c.error());
      if (p[0] > wire::kNoticeCodeMax) return bad_field();
      return DecodedDatagram{clock, RelayNotice{p[0], p[1]}};
    }
    default:
      return std::unexpected(DecodeError{K::UnknownType, type});
  }
}

std::expected<std::size_t, QuicError> write_game_datagram_frame(std::span<std::uint8_t> out, std::uint64_t clock_ms,
                                                                std::uint32_t flow_id, std::uint32_t sequence,
                                                                ByteSpan payload) noexcept {
  if (payload.size() > wire::kMaxPayload) return std::unexpected(QuicError::of(QuicErrorKind::PayloadTooLarge));
  const std::size_t n = wire::kFlowDataHeader + payload.size();
  if (out.size() < n) return std::unexpected(QuicError::of(QuicErrorKind::DatagramTooLarge));
  store_be64(out.data(), clock_ms);
  out[wire::kClock] = wire::kTypeFlowData;
  store_be32(out.data() + wire::kHeader, flow_id);
  store_be32(out.data() + wire::kHeader + 4, sequence);
  std::ranges::copy(payload, out.data() + wire::kFlowDataHeader);
  return n;
}

std::expected<Bytes, QuicError> build_game_datagram_frame(std::uint64_t clock_ms, std::uint32_t flow_id,
                                                          std::uint32_t sequence, ByteSpan payload) {
  if (payload.size() > wire::kMaxPayload) return std::unexpected(QuicError::of(QuicErrorKind::PayloadTooLarge));
  Bytes out(wire::kFlowDataHeader + payload.size());
  if (auto n = write_game_datagram_frame(out, clock_ms, flow_id, sequence, payload); !n)
    return std::unexpected(n.error());
  return out;
}

}  // namespace tervik::quic
