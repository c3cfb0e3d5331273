#include "client/update/error.hpp"

#include <fmt/format.h>

namespace tervik::update {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

std::string UpdateError::to_string() const {
  using E = UpdateError;
  return std::visit(
      Overload{
          [](const E::SignatureVerificationFailed&) {
            return std::string("Signature verification failed: invalid signature or unauthorized key");
          },
          [](const E::Sha256Mismatch& e) {
            return "SHA-256 digest mismatch: expected " + e.expected + ", actual " + e.actual;
          },
          [](const E::InvalidSignatureFormat& e) { return "Invalid signature format: " + e.detail; },
          [](const E::InvalidPublicKey& e) { return "Invalid public key format: " + e.detail; },
          [](const E::ArtifactNotFound& e) { return "Artifact '" + e.name + "' not found in update manifest"; },
          [](const E::SizeMismatch& e) {
            return fmt::format("Artifact size mismatch: expected {} bytes, actual {} bytes", e.expected, e.actual);
          },
          [](const E::IoError& e) { return "I/O error during update: " + e.detail; },
          [](const E::IntegrityVerificationFailed& e) { return "Integrity verification failed: " + e.detail; },
          [](const E::SerializationError& e) { return "Serialization error: " + e.detail; },
      },
      kind);
}

}  // namespace tervik::update
