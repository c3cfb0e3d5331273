#include "supervision/relay_admission.hpp"

#include <gtest/gtest.h>

#include "testing/fake_quic_relay.hpp"
#include "testing/kit_relay_entry_source.hpp"

namespace tervik::supervision {
namespace {

using tervik::testing::FakeQuicClientKit;
using tervik::testing::FakeQuicRelay;
using tervik::testing::FakeQuicRelayOptions;
using tervik::testing::KitRelayEntrySource;
using tervik::testing::TestCa;

class RelayAdmission : public ::testing::Test {
 protected:
  std::expected<LinkPtr, AdmissionError> admit(FakeQuicRelay& relay, std::string grant = "g",
                                               std::optional<std::string> pin = std::nullopt,
                                               std::uint8_t role = kRoleSecondary) {
    PathAdmission path{17, relay.endpoint(), pin.value_or(relay.fingerprint()), std::move(grant)};
    return kit.run(admit_relay_link(source, PathInterface{std::nullopt, 0, 3}, path, role));
  }
  TestCa ca;
  FakeQuicClientKit kit{ca};
  KitRelayEntrySource source{kit};
};

TEST_F(RelayAdmission, AdmittedLinkCarriesRoleBudgetAndSharesTheInterfaceEndpoint) {
  FakeQuicRelayOptions o;
  o.flow_budget = 40;
  FakeQuicRelay relay(ca, o);
  auto first = admit(relay, "grant-1");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ((*first)->request_type, kRoleSecondary);
  EXPECT_EQ(quic::read_session_value(**first).flow_budget, 40);
  auto second = admit(relay, "grant-2", std::nullopt, kRoleStandby);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(source.endpoints_opened, 1) << "one endpoint per interface";
  ASSERT_TRUE(relay.wait_for_grants(2, std::chrono::seconds(5)));
  const auto grants = relay.grants();
  EXPECT_EQ(grants[0].request_type, kRoleSecondary);
  EXPECT_EQ(grants[0].grant, "grant-1");
  EXPECT_EQ(grants[1].request_type, kRoleStandby);
}

TEST_F(RelayAdmission, FailuresNameTheRelay) {
  FakeQuicRelay relay(ca);
  struct Row {
    std::string grant;
    std::optional<std::string> pin;
    std::string text;
  };
  const Row rows[] = {
      {std::string(65'537, 'g'), std::nullopt, "connect relay 17: session grant too large"},
      {"g", std::string(64, 'A'), "connect relay 17: relay certificate pin mismatch"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto link = admit(relay, r.grant, r.pin);
    ASSERT_FALSE(link.has_value());
    EXPECT_EQ(link.error().text(), r.text);
  }
  EXPECT_EQ(relay.grants().size(), 0u) << "nothing was sent for either";
  EXPECT_EQ(source.forgotten, 0) << "no I/O failure: the endpoint stays";
  source.config_error = quic::QuicError::with(quic::QuicErrorKind::File, "cannot open client.pem");
  auto link = admit(relay);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().text(), "connect relay 17: cannot open client.pem");
}

TEST_F(RelayAdmission, GrantOfExactlyTheLimitIsSent) {
  FakeQuicRelay relay(ca);
  auto link = admit(relay, std::string(65'536, 'g'));
  ASSERT_TRUE(link.has_value()) << link.error().text();
  ASSERT_TRUE(relay.wait_for_grants(1, std::chrono::seconds(5)));
  EXPECT_EQ(relay.grants()[0].grant.size(), 65'536u);
}

}  // namespace
}  // namespace tervik::supervision
