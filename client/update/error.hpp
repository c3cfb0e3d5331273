#pragma once
// The error of the updater's shared checks (keys, signatures, digests, sizes). Each variant displays one fixed
// English text; the client's update commands put a Portuguese prefix in front of it before the page sees it.
#include <cstdint>
#include <string>
#include <variant>

namespace tervik::update {

struct UpdateError {
  struct SignatureVerificationFailed {};
  struct Sha256Mismatch {
    std::string expected, actual;
  };
  struct InvalidSignatureFormat {
    std::string detail;
  };
  struct InvalidPublicKey {
    std::string detail;
  };
  struct ArtifactNotFound {
    std::string name;
  };
  struct SizeMismatch {
    std::uint64_t expected = 0, actual = 0;
  };
  struct IoError {
    std::string detail;
  };
  struct IntegrityVerificationFailed {
    std::string detail;
  };
  struct SerializationError {
    std::string detail;
  };
  using Kind = std::variant<SignatureVerificationFailed, Sha256Mismatch, InvalidSignatureFormat, InvalidPublicKey,
                            ArtifactNotFound, SizeMismatch, IoError, IntegrityVerificationFailed, SerializationError>;
  Kind kind;

  /// The displayed text, e.g. "Invalid signature format: <detail>".
  [[nodiscard]] std::string to_string() const;
};

}  // namespace tervik::update
