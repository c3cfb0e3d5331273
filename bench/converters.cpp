#include "bench/converters.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace tervik::bench {

namespace {

// The record's own pipe encoding read back as a value, so keys, omissions and nulls are exactly the pipe's.
template <class Record>
std::expected<json::JsonValue, std::string> as_value(const Record& r) {
  auto parsed = json::parse_json(json::to_json(r));
  if (!parsed) return std::unexpected(parsed.error().to_string());
  return std::move(*parsed);
}

}  // namespace

std::expected<json::JsonValue, std::string> datapath_stats_to_json(const ipc::DatapathStats& s) {
  return as_value(s);
}

std::expected<json::JsonValue, std::string> capture_stats_to_json(const ipc::CaptureStats& s) {
  return as_value(s);
}

std::expected<json::JsonValue, std::string> route_diagnostics_to_json(
    const std::optional<ipc::RouteProfileDiagnostics>& d) {
  if (!d) return json::JsonValue::null();
  return as_value(*d);
}

std::expected<json::JsonValue, std::string> effective_route_to_json(const ipc::EffectiveRoute& r) {
  return as_value(r);
}

}  // namespace tervik::bench
