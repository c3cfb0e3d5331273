// tervik-scripted-svc: a stand-in for the service's IPC socket that page tests steer through files.
//
//   tervik-scripted-svc SOCKET SCRIPT_DIR
//
// Each request is answered with the text of SCRIPT_DIR/<request type>.json (read anew for every request, so a
// test changes the service's replies by rewriting a file) followed by a line feed; without that file the
// connection closes unanswered, as a service that went away. The type of every request is appended to
// SCRIPT_DIR/requests.log, one per line, so a test can count what the client asked. "scripted service ready"
// goes to standard output once the socket listens; SIGTERM or SIGINT ends the program.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "json/reader.hpp"
#include "testing/scripted_pipe_server.hpp"

namespace {

std::string request_type(const std::string& line) {
  auto doc = tervik::json::parse_json(line);
  if (!doc) return "unreadable";
  const auto* request = doc->find("request");
  const auto* type = request != nullptr ? request->find("type") : nullptr;
  if (type == nullptr || type->kind() != tervik::json::JsonKind::String) return "unknown";
  return type->as_string();
}

bool safe_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tervik-scripted-svc SOCKET SCRIPT_DIR\n");
    return 2;
  }
  const std::string dir = argv[2];
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the server's threads start, so they inherit it

  std::mutex log_mutex;
  tervik::testing::ScriptedPipeServer server(argv[1]);
  server.set_responder([&](const std::string& line) -> std::string {
    const std::string type = request_type(line);
    {
      std::lock_guard lock(log_mutex);
      std::ofstream(dir + "/requests.log", std::ios::app) << type << '\n';
    }
    if (!safe_name(type)) return {};
    std::ifstream in(dir + "/" + type + ".json", std::ios::binary);
    if (!in) return {};
    std::string reply((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
    return reply + "\n";
  });
  std::printf("scripted service ready\n");
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  return 0;
}
