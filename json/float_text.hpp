#pragma once
// The layout of float digits that the JSON writer and the printed forms share: shortest round-trip digits,
// positional inside an exponent range, scientific outside it.
#include <cstdint>
#include <string>

namespace tervik::json {

/// How the exponent of the scientific form is written: "1e+16" (JSON) or "1e16" (printed forms); negative
/// exponents are "1e-7" either way.
enum class ExponentSign : std::uint8_t { Always, NegativeOnly };

/// A finite value in the shortest digits that read back as the same value (of its own type): positional with at
/// least one fraction digit when the decimal exponent lies in lo..=hi (12.0, 0.00001, -0.0), else d[.ddd]e<x>.
void append_shortest_float(std::string& out, double value, int lo, int hi, ExponentSign sign);
void append_shortest_float(std::string& out, float value, int lo, int hi, ExponentSign sign);

}  // namespace tervik::json
