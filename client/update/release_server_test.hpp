#pragma once
// For the updater's tests: a release server (HTTPS on 127.0.0.1 with a certificate of the test CA) serving a
// signed manifest, its ".sig" and an installer; a fake elevation program first on the launcher's search path
// that records what it was given and starts a stand-in installer, which runs until the test releases it (it
// looks for a file: a waiting test is never blocked by it); and
// the updater configuration that points at all of it.
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "client/update/signer_test.hpp"
#include "client/update/updater.hpp"
#include "common/sha256.hpp"
#include "testing/fake_control_plane.hpp"
#include "testing/test_ca.hpp"

namespace tervik::update {

/// One release as the server offers it.
struct ReleaseForTest {
  std::string version = "3.0.2";
  std::string installer = "#!/bin/sh\necho installing halvora\n";
  std::string installer_path = "/pool/halvora.deb";
  std::string installer_url;  // empty: the server's address + installer_path
  std::string sha256;         // empty: the digest of `installer`
  std::string extra = R"(,"released_at":"2026-12-01","size_bytes":34)";
  /// The detached signature of the manifest body; empty function: the server's key, raw bytes.
  std::function<std::string(const std::string&)> sign;
};

inline std::string read_file_for_test(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_script_for_test(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), 0700);
}

class ReleaseServerForTest {
 public:
  ReleaseServerForTest() : server(ca.issue_loopback_server()) {
    std::filesystem::create_directories(dir.path() / "bin");
    std::filesystem::create_directories(dir.path() / "app");
    std::filesystem::create_directories(dir.path() / "tmp");
    elevation_answers(true);
    write_script_for_test(dir.path() / "app" / "tervik-ui",
                          "#!/bin/sh\npwd > \"$(dirname \"$0\")/../restarted.tmp\"\n"
                          "mv \"$(dirname \"$0\")/../restarted.tmp\" \"$(dirname \"$0\")/../restarted\"\n");
  }

  /// The fake elevation program: accepted, it records its arguments, copies the installer it was handed and
  /// starts a stand-in installer that runs until release_installer(); declined, it ends with 126.
  void elevation_answers(bool accepted) {
    write_script_for_test(dir.path() / "bin" / "pkexec",
                          accepted ? "#!/bin/sh\n"
                                     "top=$(dirname \"$0\")/..\n"
                                     "printf '%s\\n' \"$@\" > \"$top/args\"\n"
                                     "for last; do :; done\n"
                                     "cp \"$last\" \"$top/launched\"\n"
                                     "sh -c 'while [ -d \"$0\" ] && [ ! -e \"$0/release\" ]; do sleep 0.02; done' "
                                     "\"$top\" </dev/null >/dev/null 2>&1 &\n"
                                     "echo $!\n"
                                   : "#!/bin/sh\nexit 126\n");
  }

  /// Ends every stand-in installer (each also ends when the test's folder is gone).
  void release_installer() const { std::ofstream(dir.path() / "release") << "go"; }

  [[nodiscard]] std::string manifest_url() const { return server.base_url() + "/latest.json"; }

  /// Scripts the manifest, its signature and the installer; gives the manifest body.
  std::string serve(const ReleaseForTest& r) {
    const std::string url = r.installer_url.empty() ? server.base_url() + r.installer_path : r.installer_url;
    const std::string digest = r.sha256.empty() ? sha256_hex(ReleaseSignerForTest::as_bytes(r.installer)) : r.sha256;
    const std::string body = R"({"version":")" + r.version + R"(","installer_url":")" + url + R"(","sha256":")" +
                             digest + "\"" + r.extra + "}";
    server.script("/latest.json", testing::ControlReply{200, body});
    server.script("/latest.json.sig", testing::ControlReply{200, r.sign ? r.sign(body) : signer.raw(body)});
    server.script(r.installer_path, testing::ControlReply{200, r.installer});
    return body;
  }

  [[nodiscard]] UpdaterConfig config() const {
    UpdaterConfig c;
    c.release_keys = {signer.public_hex()};
    c.roots_pem = ca.cert_pem();
    c.public_roots = false;
    c.temp_root = dir.path() / "tmp";
    c.launch.search_path = (dir.path() / "bin").string();
    c.launch.relaunch_path = (dir.path() / "app" / "tervik-ui").string();
    c.launch.settle = std::chrono::milliseconds(0);
    return c;
  }

  /// The private folders the installs made.
  [[nodiscard]] std::vector<std::filesystem::path> private_folders() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() / "tmp")) out.push_back(e.path());
    return out;
  }

  testing::TestCa ca;
  testing::FakeControlPlane server;
  testing::TempDir dir;
  ReleaseSignerForTest signer;
};

/// Runs one coroutine to its end on `io` (which no other thread runs).
template <class T>
T run_for_test(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

}  // namespace tervik::update
