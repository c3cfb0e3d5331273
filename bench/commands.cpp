#include "bench/datapath_run.hpp"
#include "bench/echo.hpp"
#include "bench/field_run.hpp"
#include "bench/frame.hpp"
#include "bench/route_run.hpp"

namespace tervik::bench {

BenchCommands default_commands() {
  BenchCommands c;
  c["datapath"] = [](const BenchOptions& o, std::ostream&, std::ostream& err) {
    DatapathBenchSettings settings;
    settings.backends = &bench_capture_backends();
    settings.backend = bench_backend_choice();
    return run_datapath_bench(o, err, settings);
  };
  c["echo"] = [](const BenchOptions& o, std::ostream& out, std::ostream& err) -> CommandOutcome {
    return std::unexpected(run_echo(o, out, err));
  };
  c["route"] = [](const BenchOptions& o, std::ostream&, std::ostream& err) { return run_route_bench(o, err); };
  c["v3field"] = [](const BenchOptions& o, std::ostream& out, std::ostream& err) {
    return run_v3field(o, out, err, default_field_environment());
  };
  return c;
}

}  // namespace tervik::bench
