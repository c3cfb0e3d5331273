#include "common/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>

#include "common/ascii_case.hpp"
#include "common/env.hpp"
#include "common/utf8.hpp"

namespace tervik::log {
namespace {

struct Registry {
  // The filter in force. Readers load it without a lock; set_filter swaps in another snapshot. A snapshot is
  // never changed or freed once published, so a reader that loaded the old one may go on reading it.
  std::atomic<const Filter*> filter{nullptr};

  std::mutex mu;                                         // guards what follows
  std::vector<std::unique_ptr<const Filter>> snapshots;  // every distinct filter installed so far
  std::shared_ptr<spdlog::logger> logger;
  std::vector<CaptureSink*> captures;

  Registry() { install(Filter{}); }

  /// Publishes `next`, reusing an equal snapshot so that repeated changes do not grow the list. Call with mu
  /// held.
  void install(Filter next) {
    const Filter* snapshot = nullptr;
    for (const auto& s : snapshots) {
      if (*s == next) snapshot = s.get();
    }
    if (snapshot == nullptr) {
      snapshots.push_back(std::make_unique<const Filter>(std::move(next)));
      snapshot = snapshots.back().get();
    }
    filter.store(snapshot, std::memory_order_release);
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: events may be emitted during static teardown
  return *r;
}

std::optional<Level> parse_level(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn" || lower == "warning") return Level::warn;
  if (lower == "error" || lower == "err" || lower == "critical") return Level::error;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-'; });
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace:
      return spdlog::level::trace;
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warn:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
    case Level::off:
      break;
  }
  return spdlog::level::off;
}

std::string render_body(const Event& e) {
  std::string out = e.target;
  out += ": ";
  out += e.message;
  for (const auto& f : e.fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += f.value;
  }
  return out;
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warn:
      return "WARN";
    case Level::error:
      return "ERROR";
    case Level::off:
      break;
  }
  return "OFF";
}

std::optional<std::string> Event::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  bool any = false;
  for (const std::string_view item : split_list_items(text)) {
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      const auto level = parse_level(item);
      if (!level) return std::nullopt;
      filter.default_ = *level;
    } else {
      const std::string_view target = trim_white_space(item.substr(0, eq));
      const auto level = parse_level(trim_white_space(item.substr(eq + 1)));
      if (!level || !valid_target(target)) return std::nullopt;
      filter.directives_.push_back({std::string(target), *level});
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return filter;
}

Filter Filter::from_env(const Environment& env) {
  const auto value = read_unicode_var(env, kFilterVariable);
  if (!value) return Filter{};
  return parse(*value).value_or(Filter{});
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  if (level == Level::off) return false;
  Level threshold = default_;
  std::size_t best = 0;
  bool found = false;
  for (const auto& d : directives_) {
    if (target_matches(d.target, target) && (!found || d.target.size() >= best)) {
      threshold = d.level;
      best = d.target.size();
      found = true;
    }
  }
  return threshold != Level::off && level >= threshold;
}

void init(const Environment& env) {
  auto logger = std::make_shared<spdlog::logger>("tervik", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.install(Filter::from_env(env));
  r.logger = std::move(logger);
}

void set_filter(Filter filter) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.install(std::move(filter));
}

bool enabled(Level level, std::string_view target) noexcept {
  return registry().filter.load(std::memory_order_acquire)->enabled(level, target);
}

void emit(Event event) {
  if (!enabled(event.level, event.target)) return;
  Registry& r = registry();
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(r.mu);
    for (CaptureSink* c : r.captures) c->record(event);
    logger = r.logger;
  }
  if (logger) {
    const std::string line = std::string(level_name(event.level)) + " " + render_body(event);
    logger->log(to_spdlog(event.level), "{}", line);
  }
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  emit(Event{level, std::string(target), std::string(message), std::move(fields)});
}

std::string render(const Event& event) {
  return std::string(level_name(event.level)) + " " + render_body(event);
}

struct CaptureSink::State {
  mutable std::mutex mu;
  std::vector<Event> events;
};

CaptureSink::CaptureSink() : state_(std::make_unique<State>()) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.captures.push_back(this);
}

CaptureSink::~CaptureSink() {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    std::erase(r.captures, this);
  }
}

void CaptureSink::record(const Event& event) {
  std::lock_guard lock(state_->mu);
  state_->events.push_back(event);
}

std::vector<Event> CaptureSink::events() const {
  std::lock_guard lock(state_->mu);
  return state_->events;
}

std::string CaptureSink::text() const {
  std::string out;
  for (const auto& e : events()) {
    out += render(e);
    out += '\n';
  }
  return out;
}

std::optional<Event> CaptureSink::find(std::string_view message) const {
  std::lock_guard lock(state_->mu);
  for (const auto& e : state_->events) {
    if (e.message == message) return e;
  }
  return std::nullopt;
}

void CaptureSink::clear() {
  std::lock_guard lock(state_->mu);
  state_->events.clear();
}

}  // namespace tervik::log
