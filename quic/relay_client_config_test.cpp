#include <gtest/gtest.h>

#include "quic/relay_client_config.hpp"
#include "quic/relay_wire.hpp"
#include "testing/test_ca.hpp"

namespace tervik::quic {
namespace {

using testing::KeyForm;
using testing::TempDir;
using testing::TestCa;

class ClientConfig : public ::testing::Test {
 protected:
  ClientConfig() : client(ca.issue_client()) {
    paths.relay_ca_file = dir.write("ca.pem", ca.cert_pem());
    paths.client_cert_file = dir.write("client.pem", client.cert_pem);
    paths.client_key_file = dir.write("client.key", client.key_pem);
  }
  TestCa ca;
  TempDir dir;
  testing::IssuedCert client;
  RelayCredentialPaths paths;
};

TEST_F(ClientConfig, BuildsPerRole) {
  for (std::uint8_t role : {kRolePrimary, kRoleSecondary, kRoleStandby}) {
    SCOPED_TRACE(static_cast<int>(role));
    auto c = build_relay_client_config(paths, role);
    ASSERT_TRUE(c.has_value()) << c.error().text;
    EXPECT_EQ((*c)->alpn, wire::kAlpn);
    EXPECT_EQ((*c)->role_code, role);
    const bool relaxed = role == kRoleStandby;
    EXPECT_EQ((*c)->transport.idle_timeout, std::chrono::milliseconds(relaxed ? 5000 : 3000));
    EXPECT_EQ((*c)->transport.keep_alive, std::chrono::milliseconds(relaxed ? 1000 : 250));
  }
  const auto s = relay_transport_settings(kRolePrimary);
  EXPECT_EQ(s.initial_rtt, std::chrono::milliseconds(333));
  EXPECT_EQ(s.initial_mtu, 1200u);
  EXPECT_EQ(s.max_mtu, 1380u);
  EXPECT_EQ(s.datagram_receive_buffer, 131'072u);
  EXPECT_EQ(s.datagram_send_buffer, 32'768u);
  EXPECT_EQ(s.stream_receive_window, 65'536u);
  EXPECT_EQ(s.connection_receive_window, 131'072u);
  EXPECT_EQ(s.max_remote_bidi_streams, 2u);
  EXPECT_EQ(s.max_remote_uni_streams, 0u);
}

TEST_F(ClientConfig, FileContentsAndErrors) {
  // Sections that are not certificates are skipped in the CA file; none at all is "empty peer CA".
  const std::string key_only = client.key_pem;
  struct Case {
    const char* name;
    std::optional<std::string> ca, cert, key;  // replaced contents
    std::optional<std::string> error;          // exact text, or a prefix when it ends in '*'
  };
  const auto mixed_ca = "junk line\n" + key_only + ca.cert_pem() + "trailing\n";
  const auto cert_then_key = client.cert_pem + client.key_pem;
  const Case cases[] = {
      {"CA file holding only a private key", key_only, {}, {}, std::string(texts::kEmptyPeerCa)},
      {"CA file with other sections around the root", mixed_ca, {}, {}, std::nullopt},
      {"key file with a certificate before a PKCS#8 key", {}, {}, cert_then_key, std::nullopt},
      {"key file without a key", {}, {}, client.cert_pem, "no private key in*"},
      {"certificate file without a certificate", {}, key_only, {}, "no certificate in*"},
      {"key of another certificate", {}, {}, ca.issue_client("other").key_pem, "certificate chain refused*"},
      {"broken root",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       {},
       {},
       "relay CA certificate refused*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    RelayCredentialPaths p = paths;
    if (c.ca) p.relay_ca_file = d.write("ca.pem", *c.ca);
    if (c.cert) p.client_cert_file = d.write("client.pem", *c.cert);
    if (c.key) p.client_key_file = d.write("client.key", *c.key);
    auto r = build_relay_client_config(p, 0);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << r.error().text;
    } else {
      ASSERT_FALSE(r.has_value());
      if (c.error->back() == '*')
        EXPECT_EQ(r.error().text.rfind(c.error->substr(0, c.error->size() - 1), 0), 0u) << r.error().text;
      else
        EXPECT_EQ(r.error().text, *c.error);
    }
  }
}

TEST_F(ClientConfig, MissingFilesFailWithTheirIoError) {
  RelayCredentialPaths p = paths;
  p.client_key_file = dir.path() / "absent.key";
  auto r = build_relay_client_config(p, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("No such file or directory"), std::string::npos) << r.error().text;
}

}  // namespace
}  // namespace tervik::quic
