#include <gtest/gtest.h>

#include <string>

#include "quic/quic_endpoint.hpp"
#include "quic/relay_client_config.hpp"
#include "quic/relay_session.hpp"
#include "quic/relay_wire.hpp"
#include "testing/fake_quic_relay.hpp"
#include "testing/test_ca.hpp"

namespace tervik::quic {
namespace {

using namespace std::chrono_literals;
using testing::FakeQuicClientKit;
using testing::FakeQuicRelay;
using testing::FakeQuicRelayOptions;
using testing::KeyForm;
using testing::ScriptedReply;
using testing::TestCa;

struct AdmitArgs {
  std::string_view grant = "grant-token";
  std::uint8_t role = kRolePrimary;
  std::chrono::milliseconds limit = 3s;
  std::optional<std::string> pin;
};

class Admission : public ::testing::Test {
 protected:
  std::expected<std::shared_ptr<RelaySession>, QuicError> admit(FakeQuicRelay& relay, AdmitArgs a = {}) {
    return admit_with(kit, relay, a);
  }
  static std::expected<std::shared_ptr<RelaySession>, QuicError> admit_with(FakeQuicClientKit& k, FakeQuicRelay& relay,
                                                                            AdmitArgs a) {
    auto endpoint = k.open_endpoint(a.role);
    AdmissionRequest req;
    req.relay = relay.endpoint();
    req.node_identity = a.pin.value_or(relay.fingerprint());
    req.grant = a.grant;
    req.role_code = a.role;
    req.time_limit = a.limit;
    return k.run(admit_relay_session(*endpoint, k.config(a.role), req));
  }

  TestCa ca;
  FakeQuicClientKit kit{ca};
};

TEST_F(Admission, AcceptedGrantBuildsSession) {
  FakeQuicRelayOptions opts;
  opts.flow_budget = 7;
  opts.relay_opaque = 9;
  FakeQuicRelay relay(ca, opts);
  const std::uint64_t before = relay.relay_clock_ms();
  auto session = admit(relay, {.grant = "grant-token", .role = kRoleSecondary});
  ASSERT_TRUE(session.has_value()) << session.error().text;
  RelaySession& s = **session;

  ASSERT_EQ(relay.grants().size(), 1u);
  EXPECT_EQ(relay.grants()[0].request_type, kRoleSecondary);
  EXPECT_EQ(relay.grants()[0].grant, "grant-token");
  EXPECT_EQ(s.request_type, kRoleSecondary);
  EXPECT_TRUE(is_connection_open(s));
  EXPECT_GE(s.max_datagram_size.load(), 1100u);
  const auto reply = read_session_value(s);
  EXPECT_EQ(reply.status, 2);
  EXPECT_EQ(reply.flow_budget, 7);
  EXPECT_EQ(reply.relay_opaque, 9);
  // The session clock follows the relay's clock from the moment of the reply on.
  EXPECT_GE(s.clock_offset_ms.load(), reply.relay_clock_ms);
  EXPECT_GE(reply.relay_clock_ms, before);
  const auto clock = session_clock_ms(s, MonoClock::now());
  // Within scheduling delays of the exchange (large on a loaded machine, hence the loose bound).
  EXPECT_LE(clock > relay.relay_clock_ms() ? clock - relay.relay_clock_ms() : relay.relay_clock_ms() - clock, 1000u);

  const auto handshake = negotiated_handshake_data(*s.connection);
  ASSERT_TRUE(handshake.has_value());
  EXPECT_EQ(handshake->protocol, std::string(wire::kAlpn));
  EXPECT_EQ(handshake->server_name, "127.0.0.1");
  const auto fp = relay_certificate_fingerprint(*s.connection);
  ASSERT_TRUE(fp.has_value());
  EXPECT_EQ(fp->size(), 64u);
  EXPECT_EQ(*fp, relay.fingerprint());

  close_relay_connection(s, "re-plan");
  EXPECT_FALSE(is_connection_open(s));
}

TEST_F(Admission, IdentityChecksRefuseWithTheirTexts) {
  struct Case {
    const char* name;
    FakeQuicRelayOptions options;
    bool wrong_pin;
    std::string_view text;
  };
  FakeQuicRelayOptions other_alpn;
  other_alpn.alpn = "tervik-game-dgram/1";
  FakeQuicRelayOptions no_alpn;
  no_alpn.alpn = std::nullopt;
  FakeQuicRelayOptions no_datagrams;
  no_datagrams.datagrams = false;
  const Case cases[] = {
      {"relay offers another protocol", other_alpn, false, texts::kWrongProtocol},
      {"relay negotiates no protocol", no_alpn, false, texts::kWrongProtocol},
      {"pinned identity differs", {}, true, texts::kPinMismatch},
      {"relay takes no datagrams", no_datagrams, false, texts::kNoDatagrams},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQuicRelay relay(ca, c.options);
    AdmitArgs a;
    if (c.wrong_pin) {
      std::string pin = relay.fingerprint();
      pin[0] = pin[0] == '0' ? '1' : '0';
      a.pin = pin;
    }
    auto session = admit(relay, a);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().text, c.text);
    EXPECT_TRUE(relay.grants().empty()) << "no grant may leave before the checks pass";
  }
}

TEST_F(Admission, PinIsComparedByteForByte) {
  FakeQuicRelay relay(ca);
  std::string upper = relay.fingerprint();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_NE(upper, relay.fingerprint());
  auto session = admit(relay, {.pin = upper});
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().text, texts::kPinMismatch);
}

TEST_F(Admission, RelayCertificateMustNameTheAddress) {
  FakeQuicRelayOptions opts;
  opts.ip_sans = {"127.0.0.2"};
  opts.dns_sans = {"127.0.0.1", "localhost"};
  FakeQuicRelay relay(ca, opts);
  auto session = admit(relay);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().text, "relay certificate does not name 127.0.0.1");
  EXPECT_TRUE(relay.grants().empty());
}

TEST_F(Admission, RelayFromAnotherCaIsRefused) {
  TestCa other;
  FakeQuicRelay relay(other);
  auto session = admit(relay);
  ASSERT_FALSE(session.has_value());
  EXPECT_NE(session.error().text.find("peer certificate rejected"), std::string::npos) << session.error().text;
}

TEST_F(Admission, ClientFromAnotherCaIsRefusedByTheRelay) {
  TestCa other;
  FakeQuicClientKit stranger(other);
  FakeQuicRelay relay(ca);
  auto endpoint = stranger.open_endpoint();
  AdmissionRequest req;
  req.relay = relay.endpoint();
  req.node_identity = relay.fingerprint();
  req.grant = "g";
  // The stranger trusts the relay's CA for the relay, but its own certificate is from another CA.
  RelayCredentialPaths paths = stranger.paths();
  testing::TempDir dir;
  paths.relay_ca_file = dir.write("relay-ca.pem", ca.cert_pem());
  auto config = build_relay_client_config(paths, 0);
  ASSERT_TRUE(config.has_value()) << config.error().text;
  req.time_limit = 2s;
  auto session = stranger.run(admit_relay_session(*endpoint, *config, req));
  ASSERT_FALSE(session.has_value());
  EXPECT_TRUE(relay.grants().empty());
}

TEST_F(Admission, RepliesOtherThanThirteenBytesWithStatusTwoAreRefusals) {
  struct Case {
    const char* name;
    Bytes reply;
    std::string_view text;
  };
  Bytes thirteen = FakeQuicRelay::accept_reply(5, 1, 1);
  auto with_status = [&](std::uint8_t s) {
    Bytes b = thirteen;
    b[0] = s;
    return b;
  };
  const Case cases[] = {
      {"status 0", with_status(0), texts::kDeclined},
      {"status 1", with_status(1), texts::kDeclined},
      {"status 3", with_status(3), texts::kDeclined},
      {"12 bytes", Bytes(thirteen.begin(), thirteen.end() - 1), texts::kDeclined},
      {"empty", Bytes{}, texts::kDeclined},
      {"14 bytes",
       [&] {
         Bytes b = thirteen;
         b.push_back(0);
         return b;
       }(),
       texts::kStreamTooLong},
  };
  FakeQuicRelay relay(ca);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay.script_replies({ScriptedReply{c.reply, 0ms}});
    auto session = admit(relay);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().text, c.text);
  }
}

TEST_F(Admission, AnyThirteenByteReplyWithStatusTwoIsAccepted) {
  FakeQuicRelay relay(ca);
  Bytes reply(13, 0xFF);
  reply[0] = 2;
  relay.script_replies({ScriptedReply{reply, 0ms}});
  auto session = admit(relay);
  ASSERT_TRUE(session.has_value()) << session.error().text;
  const auto v = read_session_value(**session);
  EXPECT_EQ(v.relay_clock_ms, 0xFFFF'FFFF'FFFF'FFFFull);
  EXPECT_EQ(v.flow_budget, 0xFFFF);
  EXPECT_EQ(v.relay_opaque, 0xFFFF);
  // The clock offset saturates rather than wrapping.
  EXPECT_EQ((*session)->clock_offset_ms.load(), 0xFFFF'FFFF'FFFF'FFFFull);
}

TEST_F(Admission, LateReplyGivesTheAdmissionTimeout) {
  FakeQuicRelay relay(ca);
  // The limit leaves the handshake ample time; the reply comes long after it.
  relay.script_replies({ScriptedReply{FakeQuicRelay::accept_reply(1, 1, 1), 60s}});
  auto session = admit(relay, {.limit = 1500ms});
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().text, texts::kAdmissionTimeout);
  EXPECT_EQ(relay.grants().size(), 1u);
}

TEST_F(Admission, SilentRelayGivesTheAdmissionTimeout) {
  // A socket that never answers: the handshake itself runs into the limit.
  boost::asio::io_context io;
  boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  auto endpoint = kit.open_endpoint();
  AdmissionRequest req;
  req.relay = silent.local_endpoint();
  req.node_identity = std::string(64, 'a');
  req.grant = "g";
  req.time_limit = 300ms;
  auto session = kit.run(admit_relay_session(*endpoint, kit.config(0), req));
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().text, texts::kAdmissionTimeout);
}

TEST_F(Admission, GrantSizeLimit) {
  FakeQuicRelay relay(ca);
  const std::string largest(wire::kMaxGrant, 'g');
  auto ok = admit(relay, {.grant = largest});
  ASSERT_TRUE(ok.has_value()) << ok.error().text;
  ASSERT_EQ(relay.grants().size(), 1u);
  EXPECT_EQ(relay.grants()[0].grant, largest);

  const std::string too_large(wire::kMaxGrant + 1, 'g');
  auto refused = admit(relay, {.grant = too_large});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, texts::kGrantTooLarge);
  EXPECT_EQ(relay.grants().size(), 1u);
  EXPECT_EQ(relay.connection_count(), 1u) << "refused before connecting";
}

TEST_F(Admission, ClientKeyForms) {
  const KeyForm forms[] = {KeyForm::RsaPkcs1, KeyForm::RsaPkcs8, KeyForm::EcSec1, KeyForm::EcPkcs8};
  FakeQuicRelay relay(ca);
  for (const auto form : forms) {
    SCOPED_TRACE(static_cast<int>(form));
    FakeQuicClientKit k(ca, form);
    auto session = admit_with(k, relay, {});
    ASSERT_TRUE(session.has_value()) << session.error().text;
    session->reset();
  }
}

// ---- In-band renewal --------------------------------------------------------------------------------------------

TEST_F(Admission, RenewalUpdatesReplyAndClock) {
  FakeQuicRelay relay(ca);
  auto admitted = admit(relay, {.role = kRoleStandby});
  ASSERT_TRUE(admitted.has_value()) << admitted.error().text;
  RelaySession& s = **admitted;

  Bytes reply = FakeQuicRelay::accept_reply(5'000'000, 3, 4);
  relay.script_replies({ScriptedReply{reply, 0ms}});
  auto renewed = kit.run(renew_grant_in_band(s, "renewed-grant"));
  ASSERT_TRUE(renewed.has_value()) << renewed.error().text;
  EXPECT_EQ(renewed->relay_clock_ms, 5'000'000u);
  EXPECT_EQ(read_session_value(s), *renewed);
  ASSERT_EQ(relay.grants().size(), 2u);
  EXPECT_EQ(relay.grants()[1].request_type, kRoleStandby);
  EXPECT_EQ(relay.grants()[1].grant, "renewed-grant");
  const auto clock = session_clock_ms(s, MonoClock::now());
  EXPECT_GE(clock, 5'000'000u);
  EXPECT_LE(clock, 5'001'000u);
  EXPECT_GE(s.max_datagram_size.load(), 1100u);
}

TEST_F(Admission, RefusedOrLateRenewalLeavesTheSessionAlone) {
  FakeQuicRelay relay(ca);
  auto admitted = admit(relay);
  ASSERT_TRUE(admitted.has_value()) << admitted.error().text;
  RelaySession& s = **admitted;
  const auto reply_before = read_session_value(s);
  const auto offset_before = s.clock_offset_ms.load();

  Bytes declined = FakeQuicRelay::accept_reply(9'000'000, 1, 1);
  declined[0] = 0;
  relay.script_replies(
      {ScriptedReply{declined, 0ms}, ScriptedReply{FakeQuicRelay::accept_reply(9'000'000, 1, 1), 60s}});
  auto refused = kit.run(renew_grant_in_band(s, "g2"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, texts::kDeclined);
  auto late = kit.run(renew_grant_in_band(s, "g3", 1000ms));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text, texts::kRenewalTimeout);
  auto too_large = kit.run(renew_grant_in_band(s, std::string(wire::kMaxGrant + 1, 'g')));
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().text, texts::kGrantTooLarge);

  EXPECT_EQ(read_session_value(s), reply_before);
  EXPECT_EQ(s.clock_offset_ms.load(), offset_before);
  EXPECT_EQ(relay.grants().size(), 3u) << "the oversized grant never left";
  EXPECT_TRUE(is_connection_open(s)) << "a failed renewal keeps the connection";
}

}  // namespace
}  // namespace tervik::quic
