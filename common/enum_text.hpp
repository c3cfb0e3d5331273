#pragma once
// Names of enumerations described once, next to their type:
//
//   enum class MultipathMode : std::uint8_t { Redundant, Inhibited };
//   BOOST_DESCRIBE_ENUM(MultipathMode, Redundant, Inhibited)
//
// The one listing gives two names: the enumerator's own spelling for printed forms ("HotStandbyZeroRtt") and its
// snake_case text for the wire and logs ("hot_standby_zero_rtt": an underscore before an upper-case letter that
// follows a lower-case one and before a digit that follows a letter, then all lower case; "WiFi" is "wi_fi",
// "Cellular5G" "cellular_5g"; an enumerator spelt without upper-case letters, "quic_datagram_v2", is its own
// text). An enumeration whose wire texts follow another rule keeps a table of its own.
#include <array>
#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cstddef>
#include <span>
#include <string_view>

namespace tervik {

template <class E>
concept DescribedEnum = boost::describe::has_describe_enumerators<E>::value;

namespace enum_text_detail {

template <class E>
using List = boost::describe::describe_enumerators<E>;
template <class E>
inline constexpr std::size_t kCount = boost::mp11::mp_size<List<E>>::value;

constexpr bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
constexpr bool is_lower(char c) {
  return c >= 'a' && c <= 'z';
}
constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool has_upper(std::string_view s) {
  for (const char c : s)
    if (is_upper(c)) return true;
  return false;
}
// An identifier without upper-case letters ("quic_datagram_v2") is its own text.
constexpr bool underscore_before(std::string_view s, std::size_t i) {
  if (i == 0 || !has_upper(s)) return false;
  const char prev = s[i - 1];
  if (is_upper(s[i])) return is_lower(prev);                    // "ZeroRtt"; none after a digit: "5G"
  if (is_digit(s[i])) return is_lower(prev) || is_upper(prev);  // "Cellular5G"
  return false;
}
constexpr std::size_t snake_size(std::string_view s) {
  std::size_t n = s.size();
  for (std::size_t i = 0; i < s.size(); ++i) n += underscore_before(s, i) ? 1 : 0;
  return n;
}

template <class E>
struct Table {
  static constexpr std::array<E, kCount<E>> values = [] {
    std::array<E, kCount<E>> out{};
    std::size_t i = 0;
    boost::mp11::mp_for_each<List<E>>([&](auto d) { out[i++] = d.value; });
    return out;
  }();
  static constexpr std::array<std::string_view, kCount<E>> identifiers = [] {
    std::array<std::string_view, kCount<E>> out{};
    std::size_t i = 0;
    boost::mp11::mp_for_each<List<E>>([&](auto d) { out[i++] = d.name; });
    return out;
  }();
  static constexpr std::size_t kChars = [] {
    std::size_t n = 0;
    for (const std::string_view s : identifiers) n += snake_size(s);
    return n;
  }();
  static constexpr std::array<char, kChars + 1> chars = [] {
    std::array<char, kChars + 1> out{};
    std::size_t k = 0;
    for (const std::string_view s : identifiers) {
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (underscore_before(s, i)) out[k++] = '_';
        out[k++] = is_upper(s[i]) ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
      }
    }
    return out;
  }();
  static constexpr std::array<std::string_view, kCount<E>> texts = [] {
    std::array<std::string_view, kCount<E>> out{};
    std::size_t offset = 0;
    for (std::size_t i = 0; i < kCount<E>; ++i) {
      const std::size_t n = snake_size(identifiers[i]);
      out[i] = std::string_view(chars.data() + offset, n);
      offset += n;
    }
    return out;
  }();

  static constexpr std::size_t index_of(E v) {
    for (std::size_t i = 0; i < kCount<E>; ++i)
      if (values[i] == v) return i;
    return kCount<E>;
  }
};

}  // namespace enum_text_detail

/// The enumerators in declaration order.
template <DescribedEnum E>
[[nodiscard]] constexpr std::span<const E> enum_values() noexcept {
  return enum_text_detail::Table<E>::values;
}

/// The snake_case texts, in declaration order.
template <DescribedEnum E>
[[nodiscard]] constexpr std::span<const std::string_view> enum_texts() noexcept {
  return enum_text_detail::Table<E>::texts;
}

/// The enumerator's own spelling ("HotStandbyZeroRtt"); empty for a value outside the enumeration.
template <DescribedEnum E>
[[nodiscard]] constexpr std::string_view enum_identifier(E v) noexcept {
  using T = enum_text_detail::Table<E>;
  const std::size_t i = T::index_of(v);
  return i < T::identifiers.size() ? T::identifiers[i] : std::string_view{};
}

/// The snake_case text ("hot_standby_zero_rtt"); empty for a value outside the enumeration.
template <DescribedEnum E>
[[nodiscard]] constexpr std::string_view enum_text(E v) noexcept {
  using T = enum_text_detail::Table<E>;
  const std::size_t i = T::index_of(v);
  return i < T::texts.size() ? T::texts[i] : std::string_view{};
}

}  // namespace tervik
