#pragma once
// tervik-bench's frame: reads the command line, writes the usage text, runs the chosen command and turns its
// outcome (a report, no report, or an error text) into output and the exit status 0, 1 or 2.
#include <expected>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/options.hpp"
#include "json/value.hpp"

namespace tervik::bench {

/// A report (a JSON object), no report (JSON null), or an error text.
using CommandOutcome = std::expected<json::JsonValue, std::string>;
/// A command: the options, the frame's standard output and standard error.
using BenchCommand = std::function<CommandOutcome(const BenchOptions&, std::ostream& out, std::ostream& err)>;
using BenchCommands = std::map<std::string, BenchCommand, std::less<>>;

/// The usage text, without a line feed at its end.
[[nodiscard]] std::string_view usage_text() noexcept;

/// The real commands: datapath, route, echo and v3field.
[[nodiscard]] BenchCommands default_commands();

/// The whole program: `args` are the process's arguments (the first is the program path). Exit status 2 for
/// usage faults, 1 for a failed command or an unwritable report file, 0 otherwise.
[[nodiscard]] int bench_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                             const BenchCommands& commands);

}  // namespace tervik::bench
