#pragma once
// Secrets: constant-time comparison, wiping, secure randomness, and holders that wipe themselves.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/bytes.hpp"

namespace tervik {

/// Compares in time that depends only on the lengths.
[[nodiscard]] bool constant_time_equal(ByteSpan a, ByteSpan b) noexcept;
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

/// Overwrites memory in a way the compiler may not remove.
void secure_wipe(void* data, std::size_t size) noexcept;

/// Fills out from the operating system's CSPRNG. Aborts if the generator is unavailable: there is no
/// safe way to continue without randomness.
void random_bytes(MutableByteSpan out) noexcept;

template <std::size_t N>
[[nodiscard]] std::array<std::uint8_t, N> random_array() noexcept {
  std::array<std::uint8_t, N> a;
  random_bytes(a);
  return a;
}

/// Fixed-size secret bytes, wiped when dropped, moved or overwritten. Never printed.
template <std::size_t N>
class Secret {
 public:
  Secret() noexcept : bytes_{} {}
  explicit Secret(const std::array<std::uint8_t, N>& b) noexcept : bytes_(b) {}
  Secret(const Secret& o) noexcept : bytes_(o.bytes_) {}
  Secret& operator=(const Secret& o) noexcept {
    bytes_ = o.bytes_;
    return *this;
  }
  ~Secret() { secure_wipe(bytes_.data(), N); }
  /// Fresh bytes from the operating system's CSPRNG.
  [[nodiscard]] static Secret random() noexcept {
    Secret s;
    random_bytes(s.span());
    return s;
  }

  [[nodiscard]] std::uint8_t* data() noexcept { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }
  [[nodiscard]] static constexpr std::size_t size() noexcept { return N; }
  [[nodiscard]] MutableByteSpan span() noexcept { return {bytes_.data(), N}; }
  [[nodiscard]] ByteSpan span() const noexcept { return {bytes_.data(), N}; }
  [[nodiscard]] const std::array<std::uint8_t, N>& bytes() const noexcept { return bytes_; }
  void wipe() noexcept { secure_wipe(bytes_.data(), N); }
  friend bool operator==(const Secret& a, const Secret& b) noexcept { return constant_time_equal(a.span(), b.span()); }

 private:
  std::array<std::uint8_t, N> bytes_;
};

/// A secret text (token, bearer) that wipes its buffer when dropped.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string s) noexcept : s_(std::move(s)) {}
  SecretString(const SecretString&) = default;
  SecretString& operator=(const SecretString& o) {
    if (this != &o) {
      wipe();
      s_ = o.s_;
    }
    return *this;
  }
  SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) {
      wipe();
      s_ = std::move(o.s_);
      o.wipe();
    }
    return *this;
  }
  ~SecretString() { wipe(); }

  [[nodiscard]] std::string_view expose() const noexcept { return s_; }
  [[nodiscard]] bool empty() const noexcept { return s_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return s_.size(); }
  [[nodiscard]] bool equals(std::string_view other) const noexcept { return constant_time_equal(s_, other); }
  void wipe() noexcept {
    secure_wipe(s_.data(), s_.size());
    s_.clear();
  }

 private:
  std::string s_;
};

}  // namespace tervik
