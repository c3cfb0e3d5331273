#include "platform/divert_filter.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <utility>

#include "common/ascii_case.hpp"
#include "common/bytes.hpp"

namespace tervik::platform {
namespace {

using Field = DivertFilter::Field;
using Op = DivertFilter::Op;

struct FieldInfo {
  std::string_view name;
  Field field;
  bool boolean;
  bool network;
  bool flow_socket;
};

constexpr FieldInfo kFields[] = {
    {"true", Field::True, true, true, true},
    {"false", Field::False, true, true, true},
    {"outbound", Field::Outbound, true, true, true},
    {"inbound", Field::Inbound, true, true, true},
    {"loopback", Field::Loopback, true, true, true},
    {"impostor", Field::Impostor, true, true, false},
    {"ip", Field::Ip, true, true, true},
    {"ipv6", Field::Ipv6, true, true, true},
    {"udp", Field::Udp, true, true, true},
    {"tcp", Field::Tcp, true, true, true},
    {"fragment", Field::Fragment, true, true, false},
    {"ip.srcaddr", Field::IpSrcAddr, false, true, false},
    {"ip.dstaddr", Field::IpDstAddr, false, true, false},
    {"udp.srcport", Field::UdpSrcPort, false, true, false},
    {"udp.dstport", Field::UdpDstPort, false, true, false},
    {"ifidx", Field::IfIdx, false, true, false},
    {"subifidx", Field::SubIfIdx, false, true, false},
    {"event", Field::Event, false, false, true},
    {"processid", Field::ProcessId, false, false, true},
    {"endpointid", Field::EndpointId, false, false, true},
    {"localaddr", Field::LocalAddr, false, false, true},
    {"remoteaddr", Field::RemoteAddr, false, false, true},
    {"localport", Field::LocalPort, false, false, true},
    {"remoteport", Field::RemotePort, false, false, true},
    {"protocol", Field::Protocol, false, false, true},
};

struct EventName {
  std::string_view name;
  DivertEvent event;
  bool flow;  // valid on the FLOW layer (else SOCKET)
};
constexpr EventName kEvents[] = {
    {"established", DivertEvent::FlowEstablished, true}, {"deleted", DivertEvent::FlowDeleted, true},
    {"bind", DivertEvent::SocketBind, false},            {"connect", DivertEvent::SocketConnect, false},
    {"listen", DivertEvent::SocketListen, false},        {"accept", DivertEvent::SocketAccept, false},
    {"close", DivertEvent::SocketClose, false},
};

enum class Tok : std::uint8_t { End, Word, Number, LParen, RParen, Not, And, Or, Cmp };

struct Token {
  Tok kind = Tok::End;
  std::string text;
  Op op = Op::Eq;
};

std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.find('.') != std::string_view::npos) {
    std::uint32_t value = 0;
    int parts = 0;
    std::size_t pos = 0;
    while (pos <= s.size()) {
      const auto dot = s.find('.', pos);
      const auto part = s.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
      unsigned octet = 0;
      auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), octet);
      if (part.empty() || ec != std::errc{} || p != part.data() + part.size() || octet > 255) return std::nullopt;
      value = (value << 8) | octet;
      ++parts;
      if (dot == std::string_view::npos) break;
      pos = dot + 1;
    }
    if (parts != 4) return std::nullopt;
    return value;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

class FilterParser {
 public:
  FilterParser(std::string_view text, DivertLayer layer, DivertFilter& out) : text_(text), layer_(layer), out_(out) {}

  std::expected<void, FilterError> run() {
    if (auto e = advance(); !e) return e;
    auto root = parse_or();
    if (!root) return std::unexpected(root.error());
    if (tok_.kind != Tok::End) return fail("unexpected token '" + tok_.text + "'");
    out_.root_ = *root;
    return {};
  }

 private:
  std::unexpected<FilterError> fail(std::string why) { return std::unexpected(FilterError{std::move(why)}); }

  std::expected<void, FilterError> advance() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    tok_ = Token{};
    if (pos_ >= text_.size()) return {};
    const char c = text_[pos_];
    auto two = [&](char a, char b) { return c == a && pos_ + 1 < text_.size() && text_[pos_ + 1] == b; };
    if (c == '(') { tok_ = {Tok::LParen, "("}; ++pos_; return {}; }
    if (c == ')') { tok_ = {Tok::RParen, ")"}; ++pos_; return {}; }
    if (two('=', '=')) { tok_ = {Tok::Cmp, "==", Op::Eq}; pos_ += 2; return {}; }
    if (two('!', '=')) { tok_ = {Tok::Cmp, "!=", Op::Ne}; pos_ += 2; return {}; }
    if (two('<', '=')) { tok_ = {Tok::Cmp, "<=", Op::Le}; pos_ += 2; return {}; }
    if (two('>', '=')) { tok_ = {Tok::Cmp, ">=", Op::Ge}; pos_ += 2; return {}; }
    if (two('&', '&')) { tok_ = {Tok::And, "&&"}; pos_ += 2; return {}; }
    if (two('|', '|')) { tok_ = {Tok::Or, "||"}; pos_ += 2; return {}; }
    if (c == '<') { tok_ = {Tok::Cmp, "<", Op::Lt}; ++pos_; return {}; }
    if (c == '>') { tok_ = {Tok::Cmp, ">", Op::Gt}; ++pos_; return {}; }
    if (c == '!') { tok_ = {Tok::Not, "!"}; ++pos_; return {}; }
    if (c == '=') { tok_ = {Tok::Cmp, "=", Op::Eq}; ++pos_; return {}; }
    const std::size_t start = pos_;
    if (std::isdigit(static_cast<unsigned char>(c))) {
      while (pos_ < text_.size() && (std::isdigit(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '.')) ++pos_;
      tok_ = {Tok::Number, std::string(text_.substr(start, pos_ - start))};
      return {};
    }
    if (std::isalpha(static_cast<unsigned char>(c))) {
      while (pos_ < text_.size() &&
             (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '.' || text_[pos_] == '_'))
        ++pos_;
      const std::string word = ascii_lower(text_.substr(start, pos_ - start));
      if (word == "and") tok_ = {Tok::And, word};
      else if (word == "or") tok_ = {Tok::Or, word};
      else if (word == "not") tok_ = {Tok::Not, word};
      else tok_ = {Tok::Word, word};
      return {};
    }
    return fail(std::string("unexpected character '") + c + "'");
  }

  int add(DivertFilter::Node n) {
    out_.nodes_.push_back(n);
    return static_cast<int>(out_.nodes_.size() - 1);
  }

  std::expected<int, FilterError> parse_or() {
    auto lhs = parse_and();
    if (!lhs) return lhs;
    while (tok_.kind == Tok::Or) {
      if (auto e = advance(); !e) return std::unexpected(e.error());
      auto rhs = parse_and();
      if (!rhs) return rhs;
      lhs = add({DivertFilter::Node::Kind::Or, Field::True, Op::Eq, 0, *lhs, *rhs});
    }
    return lhs;
  }

  std::expected<int, FilterError> parse_and() {
    auto lhs = parse_unary();
    if (!lhs) return lhs;
    while (tok_.kind == Tok::And) {
      if (auto e = advance(); !e) return std::unexpected(e.error());
      auto rhs = parse_unary();
      if (!rhs) return rhs;
      lhs = add({DivertFilter::Node::Kind::And, Field::True, Op::Eq, 0, *lhs, *rhs});
    }
    return lhs;
  }

  std::expected<int, FilterError> parse_unary() {
    if (tok_.kind == Tok::Not) {
      if (auto e = advance(); !e) return std::unexpected(e.error());
      auto inner = parse_unary();
      if (!inner) return inner;
      return add({DivertFilter::Node::Kind::Not, Field::True, Op::Eq, 0, *inner, -1});
    }
    if (tok_.kind == Tok::LParen) {
      if (auto e = advance(); !e) return std::unexpected(e.error());
      auto inner = parse_or();
      if (!inner) return inner;
      if (tok_.kind != Tok::RParen) return fail("missing ')'");
      if (auto e = advance(); !e) return std::unexpected(e.error());
      return inner;
    }
    if (tok_.kind != Tok::Word) return fail("expected a field, found '" + tok_.text + "'");
    const auto it = std::find_if(std::begin(kFields), std::end(kFields),
                                 [&](const FieldInfo& f) { return f.name == tok_.text; });
    if (it == std::end(kFields)) return fail("unknown field '" + tok_.text + "'");
    const bool network = layer_ == DivertLayer::Network || layer_ == DivertLayer::NetworkForward;
    if (network ? !it->network : !it->flow_socket) return fail("field '" + tok_.text + "' not valid on this layer");
    if (auto e = advance(); !e) return std::unexpected(e.error());
    if (it->boolean) {
      ++out_.tests_;
      return add({DivertFilter::Node::Kind::Test, it->field, Op::Eq, 0, -1, -1});
    }
    if (tok_.kind != Tok::Cmp) return fail("field needs a comparison");
    const Op op = tok_.op;
    if (auto e = advance(); !e) return std::unexpected(e.error());
    std::optional<std::uint64_t> value;
    if (tok_.kind == Tok::Number) {
      value = parse_number(tok_.text);
    } else if (tok_.kind == Tok::Word && it->field == Field::Event) {
      for (const auto& ev : kEvents) {
        if (ev.name == tok_.text && ev.flow == (layer_ == DivertLayer::Flow)) value = static_cast<std::uint64_t>(ev.event);
      }
    }
    if (!value) return fail("bad value '" + tok_.text + "'");
    if (auto e = advance(); !e) return std::unexpected(e.error());
    ++out_.tests_;
    if (it->field == Field::UdpSrcPort) ++out_.src_port_tests_;
    return add({DivertFilter::Node::Kind::Compare, it->field, op, *value, -1, -1});
  }

  std::string_view text_;
  DivertLayer layer_;
  DivertFilter& out_;
  std::size_t pos_ = 0;
  Token tok_;
};

std::expected<DivertFilter, FilterError> DivertFilter::compile(std::string_view text, DivertLayer layer) {
  DivertFilter f;
  FilterParser parser(text, layer, f);
  if (auto r = parser.run(); !r) return std::unexpected(r.error());
  return f;
}

bool DivertFilter::matches(const FilterFacts& facts) const { return root_ >= 0 && eval(root_, facts); }

bool DivertFilter::eval(int index, const FilterFacts& f) const {
  const Node& n = nodes_[static_cast<std::size_t>(index)];
  switch (n.kind) {
    case Node::Kind::And: return eval(n.lhs, f) && eval(n.rhs, f);
    case Node::Kind::Or: return eval(n.lhs, f) || eval(n.rhs, f);
    case Node::Kind::Not: return !eval(n.lhs, f);
    case Node::Kind::Test:
      switch (n.field) {
        case Field::True: return true;
        case Field::False: return false;
        case Field::Outbound: return f.outbound;
        case Field::Inbound: return !f.outbound;
        case Field::Loopback: return f.loopback;
        case Field::Impostor: return f.impostor;
        case Field::Ip: return f.ipv4;
        case Field::Ipv6: return f.ipv6;
        case Field::Udp: return f.udp;
        case Field::Tcp: return f.tcp;
        case Field::Fragment: return f.fragment;
        default: return false;
      }
    case Node::Kind::Compare: {
      std::uint64_t v = 0;
      switch (n.field) {
        case Field::IpSrcAddr: if (!f.has_ip) return false; v = f.ip_src; break;
        case Field::IpDstAddr: if (!f.has_ip) return false; v = f.ip_dst; break;
        case Field::UdpSrcPort: if (!f.has_ports) return false; v = f.src_port; break;
        case Field::UdpDstPort: if (!f.has_ports) return false; v = f.dst_port; break;
        case Field::IfIdx: v = f.if_idx; break;
        case Field::SubIfIdx: v = f.sub_if_idx; break;
        case Field::Event: v = f.event; break;
        case Field::ProcessId: v = f.process_id; break;
        case Field::EndpointId: v = f.endpoint_id; break;
        case Field::LocalAddr: v = f.local_addr; break;
        case Field::RemoteAddr: v = f.remote_addr; break;
        case Field::LocalPort: v = f.local_port; break;
        case Field::RemotePort: v = f.remote_port; break;
        case Field::Protocol: v = f.protocol; break;
        default: return false;
      }
      switch (n.op) {
        case Op::Eq: return v == n.value;
        case Op::Ne: return v != n.value;
        case Op::Lt: return v < n.value;
        case Op::Gt: return v > n.value;
        case Op::Le: return v <= n.value;
        case Op::Ge: return v >= n.value;
      }
      return false;
    }
  }
  return false;
}

FilterFacts network_facts(const std::uint8_t* p, std::size_t length, const DivertAddress& addr) {
  FilterFacts f;
  f.outbound = (addr.flags & kAddrOutbound) != 0;
  f.loopback = (addr.flags & kAddrLoopback) != 0;
  f.impostor = (addr.flags & kAddrImpostor) != 0;
  f.if_idx = addr.if_idx;
  f.sub_if_idx = addr.sub_if_idx;
  if (length < 1) return f;
  const unsigned version = p[0] >> 4;
  if (version == 6) {
    f.ipv6 = true;
    return f;
  }
  if (version != 4 || length < 20) return f;
  const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  if (ihl < 20 || ihl > length) return f;
  f.ipv4 = true;
  f.has_ip = true;
  f.ip_src = load_be32(p + 12);
  f.ip_dst = load_be32(p + 16);
  const std::uint16_t frag = load_be16(p + 6);
  f.fragment = (frag & 0x2000) != 0 || (frag & 0x1fff) != 0;
  f.protocol = p[9];
  f.udp = p[9] == 17;
  f.tcp = p[9] == 6;
  if (f.udp && !f.fragment && length >= ihl + 8) {
    f.has_ports = true;
    f.src_port = load_be16(p + ihl);
    f.dst_port = load_be16(p + ihl + 2);
  }
  return f;
}

FilterFacts event_facts(const DivertAddress& addr) {
  FilterFacts f;
  f.outbound = (addr.flags & kAddrOutbound) != 0;
  f.loopback = (addr.flags & kAddrLoopback) != 0;
  f.ipv6 = (addr.flags & kAddrIpv6) != 0;
  f.ipv4 = !f.ipv6;
  f.udp = addr.protocol == 17;
  f.tcp = addr.protocol == 6;
  f.event = addr.event;
  f.process_id = addr.process_id;
  f.endpoint_id = addr.endpoint_id;
  f.local_addr = addr.local_addr;
  f.remote_addr = addr.remote_addr;
  f.local_port = addr.local_port;
  f.remote_port = addr.remote_port;
  f.protocol = addr.protocol;
  return f;
}

}  // namespace tervik::platform
