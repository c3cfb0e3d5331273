#include "bench/frame.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "bench/report.hpp"

namespace tervik::bench {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "usage:\n"
    "  tervik-bench datapath [--pps 128] [--secs 60] [--target IP:PORT] [--out FILE]\n"
    "  tervik-bench route [--profile cs2] [--secs 120] [--interval-ms 1000] [--out FILE] [--pipe NAME | --socket "
    "PATH] [--token-file FILE]\n"
    "  tervik-bench echo [--bind 0.0.0.0:7777] [--prefix-source] [--announce]\n"
    "  tervik-bench v3field --control URL --control-ca FILE --bearer-file FILE --cert FILE --key FILE --relay-ca "
    "FILE [--game cs2.exe] [--profile cs2] [--region BR] [--exclude-ports 53,80,443,853] [--secs 300] [--wait-game "
    "900] [--ready-file FILE] [--out FILE]\n"
    "note: echo's default --bind answers on every interface, an open UDP reflector for anyone who can reach this "
    "machine; give --bind 127.0.0.1:PORT unless other machines must use it";

// Writes the report file; the system's error text on failure.
std::expected<void, std::string> write_report_file(const std::string& path, const std::string& document) {
  std::error_code ec;
  const fs::path file(path);
  if (const fs::path parent = file.parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(ec.message());
  }
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  if (!f) return std::unexpected(std::error_code(errno, std::system_category()).message());
  f << document << '\n';
  f.flush();
  if (!f) return std::unexpected(std::error_code(errno, std::system_category()).message());
  return {};
}

}  // namespace

std::string_view usage_text() noexcept {
  return kUsage;
}

int bench_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const BenchCommands& commands) {
  if (args.size() < 2) {
    err << kUsage << '\n';
    return 2;
  }
  const std::string& command = args[1];
  auto options = parse_options(std::vector<std::string>(args.begin() + 2, args.end()));
  if (!options) {
    err << "unexpected argument `" << options.error() << "`\n\n" << kUsage << '\n';
    return 2;
  }
  if (command == "-h" || command == "help" || command == "--help") {
    out << kUsage << '\n';
    return 0;
  }
  const auto it = commands.find(command);
  if (it == commands.end()) {
    err << "tervik-bench " << command << ": unknown command `" << command << "`\n";
    return 1;
  }
  CommandOutcome outcome = it->second(*options, out, err);
  if (!outcome) {
    err << "tervik-bench " << command << ": " << outcome.error() << '\n';
    return 1;
  }
  if (outcome->is_null()) return 0;
  const std::string document = write_report(*outcome);
  const auto file = option_value(*options, "out");
  if (!file) {
    out << document << '\n';
    out.flush();
    return 0;
  }
  if (auto written = write_report_file(*file, document); !written) {
    err << *file << ": " << written.error() << '\n';
    return 1;
  }
  err << "report written to " << *file << '\n';
  return 0;
}

}  // namespace tervik::bench
