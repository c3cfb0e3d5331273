// Do-nothing coverage callbacks for the programs that link instrumented libraries but are not fuzz targets
// (test programs, tervik-svc in a fuzz-enabled build). Weak, so a fuzz target's shim and libFuzzer win; the
// sanitizer runtime brings the integer comparison callbacks itself, g++ also calls these three.
#include <cstdint>

extern "C" __attribute__((weak)) void __sanitizer_cov_trace_pc() {}
extern "C" __attribute__((weak)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((weak)) void __sanitizer_cov_trace_cmpd(double, double) {}
