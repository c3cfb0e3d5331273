// tervik-bench: measures the capture's latency and processor cost, the service's processor use and route state,
// and answers UDP probes as an echo responder.
#include <iostream>
#include <string>
#include <vector>

#include "bench/frame.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return tervik::bench::bench_main(args, std::cout, std::cerr, tervik::bench::default_commands());
}
