#include "bench/converters.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace tervik::bench {

namespace {

// The record's own pipe encoding read back as a value, so keys, omissions and nulls are exactly the pipe's.
template <class Record>
std::expected<JsonValue, std::string> as_value(const Record& r) {
  auto parsed = parse_json(to_json(r));
  if (!parsed) return std::unexpected(parsed.error().to_string());
  return std::move(*parsed);
}

}  // namespace

std::expected<JsonValue, std::string> datapath_stats_to_json(const DatapathStats& s) {
  return as_value(s);
}

std::expected<JsonValue, std::string> capture_stats_to_json(const CaptureStats& s) {
  return as_value(s);
}

std::expected<JsonValue, std::string> route_diagnostics_to_json(const std::optional<RouteProfileDiagnostics>& d) {
  if (!d) return JsonValue::null();
  return as_value(*d);
}

std::expected<JsonValue, std::string> effective_route_to_json(const EffectiveRoute& r) {
  return as_value(r);
}

}  // namespace tervik::bench
