#include "bench/report.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "json/writer.hpp"

namespace tervik::bench {

namespace {

void indent(std::string& out, std::size_t level) {
  out.append(level * 2, ' ');
}

// `compact`: no white space at all (one line); otherwise members and items on their own indented lines.
void write_value(std::string& out, const json::JsonValue& v, std::size_t level, bool compact) {
  switch (v.kind()) {
    case json::JsonKind::Null:
      out += "null";
      return;
    case json::JsonKind::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case json::JsonKind::Unsigned:
      out += std::to_string(v.as_unsigned());
      return;
    case json::JsonKind::Negative:
      out += std::to_string(v.as_negative());
      return;
    case json::JsonKind::Float:
      json::append_json_f64(out, v.as_float());
      return;
    case json::JsonKind::String:
      json::append_json_string(out, v.as_string());
      return;
    case json::JsonKind::Array: {
      if (v.items().empty()) {
        out += "[]";
        return;
      }
      out += compact ? "[" : "[\n";
      for (std::size_t i = 0; i < v.items().size(); ++i) {
        if (!compact) indent(out, level + 1);
        write_value(out, v.items()[i], level + 1, compact);
        if (i + 1 < v.items().size()) out += ',';
        if (!compact) out += '\n';
      }
      if (!compact) indent(out, level);
      out += ']';
      return;
    }
    case json::JsonKind::Object: {
      if (v.members().empty()) {
        out += "{}";
        return;
      }
      std::vector<const json::JsonMember*> sorted;
      sorted.reserve(v.members().size());
      for (const auto& m : v.members()) sorted.push_back(&m);
      // char_traits<char> compares as unsigned bytes: byte order.
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](const json::JsonMember* a, const json::JsonMember* b) { return a->key < b->key; });
      out += compact ? "{" : "{\n";
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (!compact) indent(out, level + 1);
        json::append_json_string(out, sorted[i]->key);
        out += compact ? ":" : ": ";
        write_value(out, sorted[i]->value, level + 1, compact);
        if (i + 1 < sorted.size()) out += ',';
        if (!compact) out += '\n';
      }
      if (!compact) indent(out, level);
      out += '}';
      return;
    }
  }
}

std::vector<double> sorted_copy(std::span<const double> samples) {
  std::vector<double> s(samples.begin(), samples.end());
  std::stable_sort(s.begin(), s.end(),
                   [](double a, double b) { return std::strong_order(a, b) == std::strong_ordering::less; });
  return s;
}

double at_rank(const std::vector<double>& sorted, double p) {
  const double n = static_cast<double>(sorted.size());
  const double r = std::ceil(p * n);
  std::uint64_t rank = 0;
  if (r >= 18446744073709551616.0) {
    rank = std::numeric_limits<std::uint64_t>::max();
  } else if (r > 0) {  // NaN and negatives stay 0
    rank = static_cast<std::uint64_t>(r);
  }
  const std::size_t index = rank > 0 ? std::min<std::uint64_t>(rank, sorted.size()) - 1 : 0;
  return sorted[index];
}

}  // namespace

json::JsonValue number(double v) {
  return std::isfinite(v) ? json::JsonValue::floating(v) : json::JsonValue::null();
}

void put(json::JsonValue& obj, std::string_view key, json::JsonValue value) {
  for (auto& m : obj.members()) {
    if (m.key == key) {
      m.value = std::move(value);
      return;
    }
  }
  obj.members().push_back(json::JsonMember{std::string(key), {}, std::move(value)});
}

double round_to(double x, int decimals) noexcept {
  const double scale = std::pow(10.0, decimals);
  return std::round(x * scale) / scale;
}

std::string write_report(const json::JsonValue& v) {
  std::string out;
  out.reserve(128);
  write_value(out, v, 0, false);
  return out;
}

std::string write_compact_report(const json::JsonValue& v) {
  std::string out;
  out.reserve(128);
  write_value(out, v, 0, true);
  return out;
}

double nearest_rank_percentile(std::span<const double> samples, double p) {
  if (samples.empty()) return std::numeric_limits<double>::quiet_NaN();
  return at_rank(sorted_copy(samples), p);
}

json::JsonValue summarize_samples(std::span<const double> samples) {
  json::JsonValue out = object();
  put(out, "n", number(static_cast<std::uint64_t>(samples.size())));
  if (samples.empty()) return out;
  const auto sorted = sorted_copy(samples);
  double sum = -0.0;
  for (const double s : sorted) sum += s;
  put(out, "mean", number(round_to(sum / static_cast<double>(sorted.size()), 2)));
  put(out, "min", number(round_to(sorted.front(), 1)));
  put(out, "p50", number(round_to(at_rank(sorted, 0.5), 1)));
  put(out, "p90", number(round_to(at_rank(sorted, 0.9), 1)));
  put(out, "p95", number(round_to(at_rank(sorted, 0.95), 1)));
  put(out, "p99", number(round_to(at_rank(sorted, 0.99), 1)));
  put(out, "max", number(round_to(sorted.back(), 1)));
  return out;
}

std::uint64_t logical_cpus() noexcept {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::uint64_t>(n) : 1;
}

json::JsonValue build_report_header(std::string_view kind, std::uint64_t started_at_ms, json::JsonValue params) {
  json::JsonValue host = object();
  put(host, "os", text("linux"));
#if defined(__x86_64__)
  put(host, "arch", text("x86_64"));
#elif defined(__aarch64__)
  put(host, "arch", text("aarch64"));
#else
  put(host, "arch", text("unknown"));
#endif
  put(host, "logical_cpus", number(logical_cpus()));
  json::JsonValue out = object();
  put(out, "schema", text(kReportSchema));
  put(out, "kind", text(kind));
  put(out, "tool_version", text(kToolVersion));
  put(out, "host", std::move(host));
  put(out, "started_at_ms", number(started_at_ms));
  put(out, "params", std::move(params));
  return out;
}

}  // namespace tervik::bench
