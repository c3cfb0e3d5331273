// tervik-svc: the background service. Takes no arguments; settings come from TERVIK_* variables.
#include "common/env.hpp"
#include "service/run_service.hpp"

int main() {
  const tervik::ProcessEnvironment env;
  return tervik::service::service_main(env);
}
