#include "client/update/installer_trust.hpp"

#include <gtest/gtest.h>

namespace tervik::update {
namespace {

constexpr const char* kUnsignedRequired = "Instalador Windows sem assinatura Authenticode válida";
constexpr const char* kInvalid = "Assinatura Authenticode do instalador inválida ou adulterada";
constexpr const char* kNoThumbprint = "Thumbprint do certificado Authenticode ausente";

TEST(AuthenticodePolicy, ReadsTheEnvironment) {
  struct Case {
    const char* why;
    MapEnvironment env;
    AuthenticodePolicy policy;
  };
  const Case cases[] = {
      {"neither set", {}, {{}, false}},
      {"Yes with blanks", {{"TERVIK_REQUIRE_AUTHENTICODE", " Yes \t"}}, {{}, true}},
      {"TRUE", {{"TERVIK_REQUIRE_AUTHENTICODE", "TRUE"}}, {{}, true}},
      {"1", {{"TERVIK_REQUIRE_AUTHENTICODE", "1"}}, {{}, true}},
      {"on is not a yes", {{"TERVIK_REQUIRE_AUTHENTICODE", "on"}}, {{}, false}},
      {"0", {{"TERVIK_REQUIRE_AUTHENTICODE", "0"}}, {{}, false}},
      {"not UTF-8", {{"TERVIK_REQUIRE_AUTHENTICODE", "1\xff"}}, {{}, false}},
      {"two upper-case prints and a trailing comma force a signature",
       {{"TERVIK_AUTHENTICODE_THUMBPRINT", "AB12, CD34,"}, {"TERVIK_REQUIRE_AUTHENTICODE", "0"}},
       {{"ab12", "cd34"}, true}},
      {"colons and inner blanks stay", {{"TERVIK_AUTHENTICODE_THUMBPRINT", "AB:12, c d "}}, {{"ab:12", "c d"}, true}},
      {"only commas", {{"TERVIK_AUTHENTICODE_THUMBPRINT", " , ,"}}, {{}, false}},
      {"prints not UTF-8", {{"TERVIK_AUTHENTICODE_THUMBPRINT", "ab\xff"}}, {{}, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(read_authenticode_policy(c.env), c.policy);
  }
}

TEST(AuthenticodeDecision, FirstMatchingRowDecides) {
  const AuthenticodePolicy open{{}, false};
  const AuthenticodePolicy required{{}, true};
  const AuthenticodePolicy listed{{"aa11", "bb22"}, true};
  struct Case {
    const char* why;
    AuthenticodePolicy policy;
    SignatureOutcome outcome;
    std::optional<std::string> thumbprint;
    std::string result;  // empty: accepted
  };
  const Case cases[] = {
      {"unsigned, not required", open, SignatureOutcome::Unsigned, std::nullopt, ""},
      {"unsigned, required", required, SignatureOutcome::Unsigned, std::nullopt, kUnsignedRequired},
      {"unsigned under a list", listed, SignatureOutcome::Unsigned, std::nullopt, kUnsignedRequired},
      {"invalid, not required", open, SignatureOutcome::Invalid, std::nullopt, kInvalid},
      {"valid, no list", required, SignatureOutcome::Valid, std::nullopt, ""},
      {"valid, any signer", open, SignatureOutcome::Valid, std::string("ff"), ""},
      {"valid, list, no print", listed, SignatureOutcome::Valid, std::nullopt, kNoThumbprint},
      {"valid, listed signer", listed, SignatureOutcome::Valid, std::string("bb22"), ""},
      {"valid, listed signer in upper case", listed, SignatureOutcome::Valid, std::string("BB22"), ""},
      {"valid, other signer", listed, SignatureOutcome::Valid, std::string("CC33"),
       "Certificado Authenticode não autorizado (thumbprint cc33)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto r = decide_authenticode(c.policy, c.outcome, c.thumbprint);
    EXPECT_EQ(r ? std::string() : r.error(), c.result);
  }
}

// Counts what the platform was asked, so a test sees that no thumbprint query runs where none is needed.
class ScriptedTrust final : public InstallerTrust {
 public:
  explicit ScriptedTrust(SignatureOutcome o, std::optional<std::string> print = std::nullopt)
      : outcome_(o), print_(std::move(print)) {}
  SignatureOutcome outcome(const std::filesystem::path&) override { return outcome_; }
  std::optional<std::string> thumbprint(const std::filesystem::path&) override {
    ++queries;
    return print_;
  }
  int queries = 0;

 private:
  SignatureOutcome outcome_;
  std::optional<std::string> print_;
};

TEST(AuthenticodeCheck, AsksTheThumbprintOnlyForAValidSignatureUnderAList) {
  ScriptedTrust valid(SignatureOutcome::Valid, "aa11");
  EXPECT_TRUE(check_authenticode("/x", {{}, false}, valid));
  EXPECT_EQ(valid.queries, 0);
  EXPECT_TRUE(check_authenticode("/x", {{"aa11"}, true}, valid));
  EXPECT_EQ(valid.queries, 1);
  ScriptedTrust invalid(SignatureOutcome::Invalid, "aa11");
  EXPECT_EQ(check_authenticode("/x", {{"aa11"}, true}, invalid).error(), kInvalid);
  EXPECT_EQ(invalid.queries, 0);

  // This platform's packages carry no signature: accepted unless one is required.
  UnsignedInstallerTrust here;
  EXPECT_TRUE(check_authenticode("/tmp/halvora_3.0.2_amd64.deb", {{}, false}, here));
  EXPECT_EQ(check_authenticode("/tmp/halvora_3.0.2_amd64.deb", {{}, true}, here).error(), kUnsignedRequired);
}

}  // namespace
}  // namespace tervik::update
