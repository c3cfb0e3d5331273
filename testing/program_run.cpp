#include "testing/program_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "testing/child_process.hpp"

namespace tervik::testing {

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

ProgramRun::ProgramRun(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const std::string& dir)
    : stdout_path_(dir + "/stdout.txt"), stderr_path_(dir + "/stderr.txt") {
  pid_ = spawn_test_program(program, args, env, stdout_path_, stderr_path_);
}

ProgramRun::~ProgramRun() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    (void)wait(std::chrono::seconds(10));
  }
}

void ProgramRun::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> ProgramRun::wait(std::chrono::milliseconds limit) {
  return wait_test_program(pid_, status_, limit);
}

std::string ProgramRun::stdout_text() const {
  return read_all(stdout_path_);
}

std::string ProgramRun::stderr_text() const {
  return read_all(stderr_path_);
}

bool ProgramRun::wait_for_stdout(const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  ChildWatch watch(pid_, &stdout_path_);
  while (std::chrono::steady_clock::now() < end) {
    if (stdout_text().find(text) != std::string::npos) return true;
    if (wait(std::chrono::milliseconds(0))) return stdout_text().find(text) != std::string::npos;
    watch.wait_until(end);
  }
  return false;
}

}  // namespace tervik::testing
