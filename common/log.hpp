#pragma once
// Structured logging: every event has a level, a target (the emitting module's path), a message and
// named fields. Output is one text line an event through spdlog. The filter comes from SPDLOG_LEVEL
// (directives "level" and "target=level", comma-separated), default info. Code logs only through this
// layer, so that every line obeys the filter and reaches the test capture; each folder logs under its own
// target (folder_target below).
//
// Asking whether a level is enabled takes no lock: the filter in force is an immutable snapshot that
// set_filter swaps atomically, so the packet path may ask before it builds an event.
//
// Secrets never reach a field: SecretString and Secret<N> print as "[REDACTED]", and types holding
// secrets print redacted forms of their own.
#include <fmt/core.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secure.hpp"

namespace tervik {
class Environment;
}

namespace tervik::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error, off };

[[nodiscard]] std::string_view level_name(Level level) noexcept;

struct Field {
  std::string name;
  std::string value;
  friend bool operator==(const Field&, const Field&) = default;
};

/// A field whose value is the plain printed form of v.
template <typename T>
[[nodiscard]] Field field(std::string_view name, const T& v) {
  return Field{std::string(name), fmt::format("{}", v)};
}

struct Event {
  Level level = Level::info;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  /// The value of the named field, if present.
  [[nodiscard]] std::optional<std::string> field(std::string_view name) const;
};

/// Which events pass: the longest target directive that matches the event's target (equal, or a prefix
/// followed by "::"), else the default level.
class Filter {
 public:
  Filter() = default;
  explicit Filter(Level default_level) : default_(default_level) {}

  /// Parses "info", "tervik_svc=debug", "warn,tervik_svc::ipc=trace", ... Level names are
  /// trace, debug, info, warn (warning), error (err), critical (taken as error), off; any case.
  /// nullopt when any directive does not parse.
  [[nodiscard]] static std::optional<Filter> parse(std::string_view text);
  /// From SPDLOG_LEVEL; info for every target when unset, not valid UTF-8 or unparsable.
  [[nodiscard]] static Filter from_env(const Environment& env);

  [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept;

  friend bool operator==(const Filter&, const Filter&) = default;

 private:
  struct Directive {
    std::string target;
    Level level;
    friend bool operator==(const Directive&, const Directive&) = default;
  };
  Level default_ = Level::info;
  std::vector<Directive> directives_;
};

inline constexpr std::string_view kFilterVariable = "SPDLOG_LEVEL";

/// The target every other target sits under: the service's module path.
inline constexpr std::string_view kRootTarget = "tervik_svc";

namespace detail {
template <std::size_t N>
struct FolderName {
  char text[N] = {};
  consteval FolderName(const char (&name)[N]) {  // implicit: a string literal names the folder
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
};

template <FolderName Folder>
struct FolderTargetText {
  static constexpr std::size_t kFolderSize = sizeof(Folder.text) - 1;
  static constexpr bool valid_folder() {
    if (kFolderSize == 0) return false;
    for (std::size_t i = 0; i < kFolderSize; ++i) {
      const char c = Folder.text[i];
      if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    }
    return true;
  }
  static_assert(valid_folder(), "a folder target is a folder's name: lower-case letters and '_'");
  static constexpr std::size_t kSize = kRootTarget.size() + 2 + kFolderSize;
  static constexpr std::array<char, kSize> text = [] {
    std::array<char, kSize> out{};
    std::size_t n = 0;
    for (const char c : kRootTarget) out[n++] = c;
    out[n++] = ':';
    out[n++] = ':';
    for (std::size_t i = 0; i < kFolderSize; ++i) out[n++] = Folder.text[i];
    return out;
  }();
};
}  // namespace detail

/// The target of every event from one folder of the tree: the root target, "::" and the folder's name
/// (`folder_target<"platform">` is "tervik_svc::platform"), so that "tervik_svc::platform=debug" selects one
/// folder and "tervik_svc=debug" all of them. A folder names its target once, as `kLogTarget` in its
/// `log_target.hpp`.
template <detail::FolderName Folder>
inline constexpr std::string_view folder_target{detail::FolderTargetText<Folder>::text.data(),
                                                detail::FolderTargetText<Folder>::kSize};

/// Installs the standard-error line sink and the filter read from env. Call once at start.
void init(const Environment& env);
/// Puts `filter` in force for every thread. Rare (start, tests): every distinct filter ever installed is kept
/// until the process ends, which is what lets enabled() read one without a lock.
void set_filter(Filter filter);
/// Whether the filter in force lets an event of this level and target pass. Lock-free and allocation-free:
/// fit for the packet path, where it guards building an event.
[[nodiscard]] bool enabled(Level level, std::string_view target) noexcept;

/// Emits an event when the filter lets it pass.
void emit(Event event);
void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

inline void trace(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  emit(Level::trace, target, message, std::move(fields));
}
inline void debug(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  emit(Level::debug, target, message, std::move(fields));
}
inline void info(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  emit(Level::info, target, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  emit(Level::warn, target, message, std::move(fields));
}
inline void error(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  emit(Level::error, target, message, std::move(fields));
}

/// The line text of an event without its time stamp: "INFO target: message a=1 b=x".
[[nodiscard]] std::string render(const Event& event);

/// Records every event that passes the filter while it lives, for tests. Several may be alive at once.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  [[nodiscard]] std::vector<Event> events() const;
  /// Every captured event rendered, one line each.
  [[nodiscard]] std::string text() const;
  /// The first captured event with this message.
  [[nodiscard]] std::optional<Event> find(std::string_view message) const;
  void clear();

  void record(const Event& event);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tervik::log

template <>
struct fmt::formatter<tervik::SecretString> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(const tervik::SecretString&, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "[REDACTED]");
  }
};

template <std::size_t N>
struct fmt::formatter<tervik::Secret<N>> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(const tervik::Secret<N>&, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "[REDACTED]");
  }
};
