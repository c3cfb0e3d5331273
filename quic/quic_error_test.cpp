#include "quic/quic_error.hpp"

#include <gtest/gtest.h>

#include <set>

#include "quic/relay_session.hpp"

namespace tervik::quic {
namespace {

constexpr auto kFirstMadeText = static_cast<std::uint8_t>(QuicErrorKind::Cancelled);
constexpr auto kLastKind = static_cast<std::uint8_t>(QuicErrorKind::Other);

TEST(QuicError, FixedTextsAreDistinctAndLeadBackToTheirKind) {
  std::set<std::string_view> seen;
  for (std::uint8_t k = 0; k <= kLastKind; ++k) {
    const auto kind = static_cast<QuicErrorKind>(k);
    SCOPED_TRACE(static_cast<int>(k));
    const auto text = fixed_text(kind);
    ASSERT_EQ(text.has_value(), k < kFirstMadeText);
    if (!text) continue;
    EXPECT_FALSE(text->empty());
    EXPECT_TRUE(seen.insert(*text).second) << *text;
    EXPECT_EQ(QuicError::of(kind), (QuicError{kind, std::string(*text)}));
    EXPECT_EQ(QuicError::of(*text).kind, kind);
  }
  EXPECT_EQ(QuicError::of("connection lost"), (QuicError{QuicErrorKind::Other, "connection lost"}));
  EXPECT_EQ(QuicError::with(QuicErrorKind::Cancelled, "accept cancelled").text, "accept cancelled");
}

TEST(QuicError, ClassifierTellsTheCallerWhatToDo) {
  struct Row {
    QuicErrorKind kind;
    QuicErrorClass expected;
  };
  const Row rows[] = {
      {QuicErrorKind::Declined, QuicErrorClass::Refused},
      {QuicErrorKind::PinMismatch, QuicErrorClass::Refused},
      {QuicErrorKind::CertificateRejected, QuicErrorClass::Refused},
      {QuicErrorKind::AdmissionTimeout, QuicErrorClass::Lost},
      {QuicErrorKind::IdleTimeout, QuicErrorClass::Lost},
      {QuicErrorKind::ClosedByPeer, QuicErrorClass::Lost},
      {QuicErrorKind::EmptyPeerCa, QuicErrorClass::Local},
      {QuicErrorKind::File, QuicErrorClass::Local},
      {QuicErrorKind::TooManyProbes, QuicErrorClass::Local},
      {QuicErrorKind::Cancelled, QuicErrorClass::Cancelled},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.kind));
    EXPECT_EQ(classify(r.kind), r.expected);
    EXPECT_EQ(QuicError::with(r.kind, "x").error_class(), r.expected);
  }
}

TEST(QuicError, TheLayerReportsKindsWithItsUnchangedTexts) {
  const auto declined = parse_relay_session_reply({});
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().kind, QuicErrorKind::Declined);
  EXPECT_EQ(declined.error().text, "relay declined the session");
  const auto early = unix_ms_from_realtime(-1, 0);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, QuicErrorKind::BeforeUnixEpoch);
  EXPECT_EQ(early.error().text, "system time before the Unix epoch");
}

}  // namespace
}  // namespace tervik::quic
