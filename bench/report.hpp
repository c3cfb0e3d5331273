#pragma once
// The bench's JSON report: values are JsonValue trees whose objects are written with their keys in byte
// order whatever order they were built in, indented by two spaces; doubles that are not finite become null.
// Also the shared pieces of every report: the header, the summary of a sample series, nearest-rank
// percentiles and decimal rounding.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace tervik::bench {

inline constexpr std::string_view kReportSchema = "hvz.bench.v1";
inline constexpr std::string_view kToolVersion = "3.0.1";

/// A double as a report value: null when it is not finite.
[[nodiscard]] json::JsonValue number(double v);
[[nodiscard]] inline json::JsonValue number(std::uint64_t v) {
  return json::JsonValue::unsigned_int(v);
}
[[nodiscard]] inline json::JsonValue text(std::string_view v) {
  return json::JsonValue::string(std::string(v));
}
[[nodiscard]] inline json::JsonValue boolean(bool v) {
  return json::JsonValue::boolean(v);
}
[[nodiscard]] inline json::JsonValue object() {
  return json::JsonValue::object();
}

/// Sets `key` of an object: replaces the value of a key already present, else adds the member.
void put(json::JsonValue& obj, std::string_view key, json::JsonValue value);

/// round(x × 10^d) / 10^d with halves away from zero, in doubles.
[[nodiscard]] double round_to(double x, int decimals) noexcept;

/// The indented form: members on their own lines, two spaces per level, keys in byte order, "{}" and "[]" for
/// empty ones, doubles in their shortest form with a fraction or an exponent. No line feed at the end.
[[nodiscard]] std::string write_report(const json::JsonValue& v);
/// The same value on one line without any white space (keys still in byte order).
[[nodiscard]] std::string write_compact_report(const json::JsonValue& v);

/// The value at rank ceil(p × n) of the series sorted ascending (total order); NaN for an empty series.
[[nodiscard]] double nearest_rank_percentile(std::span<const double> samples, double p);

/// {"n": 0} for an empty series, else n, mean (2 decimals), min, p50, p90, p95, p99, max (1 decimal).
[[nodiscard]] json::JsonValue summarize_samples(std::span<const double> samples);

/// The number of logical processors the system reports, at least 1.
[[nodiscard]] std::uint64_t logical_cpus() noexcept;

/// schema, kind, tool_version, host {os, arch, logical_cpus}, started_at_ms and params.
[[nodiscard]] json::JsonValue build_report_header(std::string_view kind, std::uint64_t started_at_ms,
                                                  json::JsonValue params);

}  // namespace tervik::bench
