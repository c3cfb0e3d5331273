#include "client/update/error.hpp"

#include <gtest/gtest.h>

namespace tervik::update {
namespace {

TEST(UpdateError, DisplaysEachVariantsText) {
  using E = UpdateError;
  struct Case {
    E error;
    const char* text;
  };
  const Case cases[] = {
      {{E::SignatureVerificationFailed{}}, "Signature verification failed: invalid signature or unauthorized key"},
      {{E::Sha256Mismatch{"aa", "bb"}}, "SHA-256 digest mismatch: expected aa, actual bb"},
      {{E::InvalidSignatureFormat{"d"}}, "Invalid signature format: d"},
      {{E::InvalidPublicKey{"d"}}, "Invalid public key format: d"},
      {{E::ArtifactNotFound{"setup"}}, "Artifact 'setup' not found in update manifest"},
      {{E::SizeMismatch{10, 12}}, "Artifact size mismatch: expected 10 bytes, actual 12 bytes"},
      {{E::IoError{"d"}}, "I/O error during update: d"},
      {{E::IntegrityVerificationFailed{"d"}}, "Integrity verification failed: d"},
      {{E::SerializationError{"d"}}, "Serialization error: d"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

}  // namespace
}  // namespace tervik::update
