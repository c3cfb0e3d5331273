// The page's commands through the loopback bridge of the real tervik-ui program, against the real service
// with the fake relay: the gate (key, Host, Origin), the dispatcher's and argument reader's texts, the status,
// route profiles, game detection and a manual session started and stopped.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>

#include "client/bridge_server.hpp"
#include "client/one_shot_http_test.hpp"
#include "client/page_assets.hpp"
#include "common/hex.hpp"
#include "common/secure.hpp"
#include "testing/child_process.hpp"
#include "testing/fake_relay.hpp"
#include "testing/scripted_pipe_server.hpp"

extern char** environ;

namespace tervik::client {
namespace {

namespace fs = std::filesystem;
using tervik::testing::ChildProcess;
using tervik::testing::FakeRelay;

fs::path make_temp_dir() {
  std::string tmpl = "/tmp/tvk-ui-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Reply {
  long status = 0;
  std::string body;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// One HTTP request to the bridge; `headers` replace or add to the page's usual ones ("Name:" alone removes).
Reply http(std::uint16_t port, const std::string& method, const std::string& path, const std::string& body,
           const std::vector<std::string>& headers) {
  CURL* h = curl_easy_init();
  Reply r;
  curl_slist* list = nullptr;
  for (const auto& line : headers) list = curl_slist_append(list, line.c_str());
  const std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 60'000L);  // a guard against a hang only
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return r;
}

// A tervik-ui serving its bridge, with the address it printed.
struct UiProgram {
  UiProgram(const fs::path& dir, const std::string& name, std::map<std::string, std::string> env) {
    const fs::path url_file = dir / (name + ".url");
    env["TERVIK_UI_BRIDGE_FILE"] = url_file.string();
    if (const char* path = std::getenv("PATH")) env.emplace("PATH", path);
    ui = std::make_unique<ChildProcess>(TERVIK_UI_PATH, std::vector<std::string>{"--no-window"}, env,
                                        (dir / (name + ".err")).string());
    ready = ui->wait_for_stderr("tervik-ui bridge ready");
    if (!ready) return;
    const std::string url = read_file(url_file);
    const auto colon = url.find(':', 7);
    port = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
    key = url.substr(url.find("#key=") + 5);
    while (!key.empty() && key.back() == '\n') key.pop_back();
  }
  Reply invoke(const std::string& command, const std::string& args, std::vector<std::string> extra = {}) const {
    std::vector<std::string> headers = std::move(extra);
    const auto given = [&](std::string_view name) {
      for (const auto& h : headers) {
        if (h.starts_with(name)) return true;
      }
      return false;
    };
    if (!given("X-Tervik-Key:")) headers.push_back("X-Tervik-Key: " + key);
    headers.push_back("Content-Type: application/json");
    return http(port, "POST", "/invoke/" + command, args, headers);
  }
  std::unique_ptr<ChildProcess> ui;
  bool ready = false;
  std::uint16_t port = 0;
  std::string key;
};

// A process that looks like a native cs2 install: a copy of sleep inside a Steam library.
struct FakeGame {
  explicit FakeGame(const fs::path& dir) {
    static int installs = 0;
    const fs::path bin = dir / ("library" + std::to_string(++installs)) /
                         "steamapps/common/Counter-Strike Global Offensive/game/bin/linuxsteamrt64";
    fs::create_directories(bin);
    fs::copy_file("/bin/sleep", bin / "cs2");
    const std::string exe = (bin / "cs2").string();
    char arg0[] = "cs2";
    char arg1[] = "600";
    char* argv[] = {arg0, arg1, nullptr};
    if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) std::abort();
  }
  ~FakeGame() {
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  pid_t pid = -1;
};

class UiBridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    dir_ = new fs::path(make_temp_dir());
    relay_private_ = new Secret<32>();
    psk_ = new Secret<32>();
    random_bytes(relay_private_->span());
    random_bytes(psk_->span());
    relay_ = new FakeRelay(*relay_private_, *psk_);
    socket_ = new std::string((*dir_ / "svc.sock").string());
    svc_ = new ChildProcess(TERVIK_SVC_PATH,
                            {{"ProgramData", dir_->string()},
                             {"TERVIK_IPC_SOCKET", *socket_},
                             {"TERVIK_GAME_CAPTURE", "none"},
                             {"TERVIK_DATAPATH_BACKEND", "windivert"},
                             {"TERVIK_CONTROL_URL", "http://127.0.0.1:1"},
                             {"TERVIK_CATALOG_ORIGIN", "https://127.0.0.1:1/"},
                             {"TERVIK_RELAYS", fmt::format("127.0.0.1:{}", relay_->udp_endpoint().port())}},
                            (*dir_ / "svc.err").string());
    ASSERT_TRUE(svc_->wait_for_stderr("tervik-svc ready")) << svc_->stderr_text();
    ui_ = new UiProgram(*dir_, "ui",
                        {{"TERVIK_IPC_SOCKET", *socket_},
                         {"TERVIK_UI_SESSION_FILE", (*dir_ / "session.json").string()},
                         {"TERVIK_UI_SERVICE_START", "/bin/false"}});
    ASSERT_TRUE(ui_->ready) << ui_->ui->stderr_text();
  }
  static void TearDownTestSuite() {
    delete ui_;
    delete svc_;
    delete relay_;
    delete relay_private_;
    delete psk_;
    fs::remove_all(*dir_);
    delete dir_;
    delete socket_;
  }
  static fs::path* dir_;
  static std::string* socket_;
  static Secret<32>* relay_private_;
  static Secret<32>* psk_;
  static FakeRelay* relay_;
  static ChildProcess* svc_;
  static UiProgram* ui_;
};
fs::path* UiBridge::dir_ = nullptr;
std::string* UiBridge::socket_ = nullptr;
Secret<32>* UiBridge::relay_private_ = nullptr;
Secret<32>* UiBridge::psk_ = nullptr;
FakeRelay* UiBridge::relay_ = nullptr;
ChildProcess* UiBridge::svc_ = nullptr;
UiProgram* UiBridge::ui_ = nullptr;

TEST_F(UiBridge, StatusAndPingReportTheRunningService) {
  const Reply status = ui_->invoke("get_daemon_status", "{}");
  EXPECT_EQ(status.status, 200);
  EXPECT_TRUE(status.body.starts_with(R"({"connected":true,"version":"3.0.1","interception_backend":")"))
      << status.body;
  EXPECT_NE(status.body.find(R"("error":null)"), std::string::npos);
  EXPECT_NE(status.body.find(fmt::format(R"("endpoint":"{}")", *socket_)), std::string::npos) << status.body;
  const Reply ping = ui_->invoke("ping_daemon", "");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"("3.0.1")");
}

TEST_F(UiBridge, DispatcherAndArgumentFailuresHaveTheirTexts) {
  struct Row {
    const char* command;
    const char* args;
    long status;
    std::string body;
  };
  const Row rows[] = {
      {"Ping_daemon", "{}", 404, "Command Ping_daemon not found"},
      {"x", "{}", 404, "Command x not found"},
      {"stop_game_session", R"({"other":1})", 400,
       "invalid args `connectionId` for command `stop_game_session`: command stop_game_session missing required key "
       "connectionId"},
      {"stop_game_session", R"({"connectionId":"0x000000000000001"})", 400,
       "Connection-ID deve conter 16 dígitos hexadecimais"},
      {"stop_game_session", R"({"connectionId":" 000000000000001"})", 400,
       "Connection-ID deve conter 16 dígitos hexadecimais"},
      {"start_game_session", R"({"pid":"12","gameName":"Counter-Strike 2"})", 400,
       "invalid args `pid` for command `start_game_session`: invalid type: string"},
      {"set_route_profile", R"({"profileId":"cs2","enabled":"true"})", 400,
       "invalid args `enabled` for command `set_route_profile`: invalid type: string"},
      {"start_game_session", R"({"pid":1,"gameName":"Counter-Strike 2"})", 400,
       "Processo não detectado; atualize o catálogo antes de iniciar"},
      {"start_game_session", R"({"pid":1,"gameName":"Counter-Strike 2","gameAddr":" 1.2.3.4:27015"})", 400,
       "Servidor inválido: use IPv4:porta"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.command) + " " + r.args);
    const Reply reply = ui_->invoke(r.command, r.args);
    EXPECT_EQ(reply.status, r.status);
    EXPECT_TRUE(reply.body.starts_with(r.body)) << reply.body;
  }
}

TEST_F(UiBridge, TheGateRefusesWithoutKeyWithAForeignOriginOrHost) {
  const std::string own_origin = fmt::format("Origin: http://127.0.0.1:{}", ui_->port);
  struct Row {
    const char* why;
    std::vector<std::string> headers;
    long status;
  };
  const Row rows[] = {
      {"no key", {"X-Tervik-Key:"}, 401},
      {"wrong key", {"X-Tervik-Key: " + std::string(64, '0')}, 401},
      {"foreign origin", {"Origin: http://evil.example"}, 403},
      {"another port of ours", {fmt::format("Origin: http://127.0.0.1:{}", ui_->port + 1)}, 403},
      {"rebound host name", {fmt::format("Host: evil.example:{}", ui_->port)}, 421},
      {"own origin", {own_origin}, 200},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(ui_->invoke("ping_daemon", "{}", r.headers).status, r.status);
  }
  const Reply page = http(ui_->port, "GET", "/no/such/asset", "", {});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Halvora</title>"), std::string::npos);
}

TEST_F(UiBridge, RouteComparisonAnswersForTheRunningService) {
  const Reply comparison = ui_->invoke("get_route_comparison", R"({"gameName":"cs2"})");
  ASSERT_EQ(comparison.status, 200);
  EXPECT_TRUE(comparison.body.starts_with(R"({"game_name":"cs2","direct":{"rtt_ms":)")) << comparison.body;
  EXPECT_NE(comparison.body.find(R"("hysteresis":{"state":")"), std::string::npos);
}

// Route replies the service may give, played by a scripted socket.
constexpr std::string_view kCapabilities =
    R"({"type":"route_capabilities","contract_version":2,"automatic_flow_routing":true})";
constexpr std::string_view kProfileMembers =
    R"("profile_id":"cs2","enabled":true,"mode":"relay_7","reason":"measured_gain","scope":null,)"
    R"("observed_at_ms":null,"diagnostics":{"direct_p50_ms":40.0,"relays":[)"
    R"({"relay_id":3,"endpoint":"192.0.2.3:41100","total_ms":25.0,"finalist":false},)"
    R"({"relay_id":7,"endpoint":"192.0.2.7:41100","pop":{"name":"gru","city":" São Paulo","country_code":"BR",)"
    R"("provider":"p","is_on_net":true,"ddos_protection":false},"total_ms":30.0,"finalist":true}]},)"
    R"("effective":{"mode":"relay","relay_id":7,"pop":{"name":"gru","city":"São Paulo","country_code":"BR",)"
    R"("provider":"p","is_on_net":true,"ddos_protection":false},"since_ms":1,"reason":"measured_gain"})";

TEST(UiBridgeScripted, RouteProfileCommandsAndComparisonReadTheServiceReplies) {
  const fs::path dir = make_temp_dir();
  tervik::testing::ScriptedPipeServer svc((dir / "s.sock").string());
  UiProgram ui(dir, "scripted",
               {{"TERVIK_IPC_SOCKET", svc.path()},
                {"TERVIK_IPC_TOKEN", "0123456789abcdef0123"},
                {"TERVIK_UI_SERVICE_START", "/bin/false"}});
  ASSERT_TRUE(ui.ready) << ui.ui->stderr_text();
  const std::string line = "\n";
  const std::string profile = "{\"type\":\"route_profile\"," + std::string(kProfileMembers) + "}";

  svc.push({std::string(kCapabilities) + line});
  svc.push({profile + line});
  const Reply view = ui.invoke("get_route_profile", R"({"profileId":null})");
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_TRUE(view.body.starts_with(R"({"profile_id":"cs2","enabled":true,"mode":"relay_7","reason":"measured_gain",)"
                                    R"("scope":null,"observed_at_ms":null,"contract_version":2,)"
                                    R"("automatic_flow_routing":true,"diagnostics":)"))
      << view.body;
  EXPECT_NE(view.body.find(R"("status_text":"Via São Paulo, BR","exit_scope":)"), std::string::npos) << view.body;
  ASSERT_EQ(svc.requests().size(), 2u);
  EXPECT_NE(svc.requests()[1].find(R"("request":{"type":"get_route_profile","profile_id":"cs2"})"), std::string::npos)
      << svc.requests()[1];

  const std::size_t before = svc.connections();
  const Reply refused = ui.invoke("set_route_profile", R"({"profileId":"cs2","enabled":"true"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(svc.connections(), before) << "an argument failure sends nothing";

  svc.push({R"({"type":"error","code":"profile_not_found","message":"no"})" + line});
  const Reply missing = ui.invoke("set_route_profile", R"({"profileId":"x","enabled":false})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "Daemon recusou a operação (profile_not_found)");

  svc.push({R"({"type":"status","version":"3.0.1","interception_backend":"nft_tproxy_ipv4","sessions":[]})" + line});
  svc.push({std::string(kCapabilities) + line});
  svc.push({"{\"type\":\"route_profiles\",\"profiles\":[{" + std::string(kProfileMembers) + "}]}" + line});
  const Reply comparison = ui.invoke("get_route_comparison", R"({"gameName":"  Counter-Strike 2 "})");
  ASSERT_EQ(comparison.status, 200);
  EXPECT_EQ(comparison.body,
            R"({"game_name":"  Counter-Strike 2 ","direct":{"rtt_ms":40.0,"jitter_ms":null,"loss_pct":null},)"
            R"("optimized":{"rtt_ms":30.0,"jitter_ms":null,"loss_pct":null},"mode":"Via São Paulo, BR",)"
            R"("gain_pct":25.0,"hysteresis":{"state":"Via São Paulo, BR","min_gain_ms":8.0,"required_samples":5,)"
            R"("sustained_samples":5},"paths":[{"id":3,"name":"Rota otimizada","network":"","rtt_ms":25.0,)"
            R"("loss_pct":null,"rate_mbps":null},{"id":7,"name":"São Paulo, BR","network":"","rtt_ms":30.0,)"
            R"("loss_pct":null,"rate_mbps":null}]})");
  fs::remove_all(dir);
}

TEST_F(UiBridge, DetectsANativeGameAndRunsAManualSessionForIt) {
  FakeGame game(*dir_);
  const Reply detected = ui_->invoke("detect_games", "");
  ASSERT_EQ(detected.status, 200);
  EXPECT_NE(
      detected.body.find(fmt::format(
          R"({{"id":"cs2","name":"Counter-Strike 2","pid":{},"runner":"Native","platform_note":null}})", game.pid)),
      std::string::npos)
      << detected.body;

  {
    std::ofstream creds(*dir_ / "session.json");
    creds << fmt::format(R"({{"connection_id":"2a","relay_public_key":"{}","session_psk":"{}"}})",
                         to_hex(relay_->public_key()), to_hex(psk_->span()));
  }
  const std::string start = fmt::format(R"({{"pid":{},"gameName":"Counter-Strike 2"}})", game.pid);
  const Reply started = ui_->invoke("start_game_session", start);
  ASSERT_EQ(started.status, 200) << started.body << ui_->ui->stderr_text();
  EXPECT_TRUE(
      started.body.starts_with(R"({"type":"ok","message":"session started","connection_id":"000000000000002a")"))
      << started.body;
  const Reply status = ui_->invoke("get_daemon_status", "{}");
  EXPECT_NE(status.body.find(fmt::format(R"("connection_id":"000000000000002a","pid":{})", game.pid)),
            std::string::npos)
      << status.body;
  const Reply debug = ui_->invoke("get_debug_system_info", "{}");
  ASSERT_EQ(debug.status, 200);
  EXPECT_NE(debug.body.find(R"("relay_status_text":"Sessão Counter-Strike 2 ativa via 127.0.0.1:)"), std::string::npos)
      << debug.body;

  const Reply stopped = ui_->invoke("stop_game_session", R"({"connectionId":"000000000000002A"})");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_TRUE(stopped.body.starts_with(R"({"type":"ok","message":"session stopped")")) << stopped.body;
  const Reply again = ui_->invoke("stop_game_session", R"({"connectionId":"000000000000002a"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_TRUE(again.body.starts_with("Daemon recusou a operação (")) << again.body;
  fs::remove(*dir_ / "session.json");
}

TEST_F(UiBridge, AControlPlaneGrantStartsTheSession) {
  FakeGame game(*dir_);
  const std::string grant = fmt::format(
      R"({{"connection_id":"2b","session_psk":"{}","relays":[{{"relay_static_pubkey":"{}","ipv4":"127.0.0.1",)"
      R"("udp_port":{}}},{{"ipv4":"not an address"}}]}})",
      to_hex(psk_->span()), to_hex(relay_->public_key()), relay_->udp_endpoint().port());
  OneShotHttp control(
      fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                  "Connection: close\r\n\r\n{}",
                  grant.size(), grant));
  UiProgram ui(*dir_, "granted",
               {{"TERVIK_IPC_SOCKET", *socket_},
                {"TERVIK_CONTROL_URL", fmt::format("http://127.0.0.1:{}//", control.port)},
                {"TERVIK_UI_SESSION_FILE", (*dir_ / "no-such-file.json").string()},
                {"TERVIK_UI_SERVICE_START", "/bin/false"}});
  ASSERT_TRUE(ui.ready) << ui.ui->stderr_text();
  const Reply started =
      ui.invoke("start_game_session", fmt::format(R"({{"pid":{},"gameName":"Counter-Strike 2"}})", game.pid));
  ASSERT_EQ(started.status, 200) << started.body << ui.ui->stderr_text();
  EXPECT_TRUE(
      started.body.starts_with(R"({"type":"ok","message":"session started","connection_id":"000000000000002b")"))
      << started.body;
  EXPECT_TRUE(control.request.starts_with("POST /v1/routing/session HTTP/1.1\r\n")) << control.request;
  const Reply stopped = ui.invoke("stop_game_session", R"({"connectionId":"000000000000002b"})");
  EXPECT_EQ(stopped.status, 200) << stopped.body;
}

TEST_F(UiBridge, WithoutTheServiceTheStartCommandRunsOnceAndStatusStillAnswers) {
  const fs::path marker = *dir_ / "started.txt";
  const fs::path fake = *dir_ / "fake-start";
  {
    std::ofstream f(fake);
    f << "#!/bin/sh\necho \"$@\" >> " << marker.string() << "\nexit 1\n";
  }
  fs::permissions(fake, fs::perms::owner_all);
  UiProgram lone(*dir_, "lone",
                 {{"TERVIK_IPC_SOCKET", (*dir_ / "absent.sock").string()},
                  {"TERVIK_UI_SERVICE_START", fake.string() + " start tervik-svc.service"}});
  ASSERT_TRUE(lone.ready) << lone.ui->stderr_text();
  for (int i = 0; i < 2; ++i) {
    const Reply status = lone.invoke("get_daemon_status", "{}");
    EXPECT_EQ(status.status, 200);
    EXPECT_TRUE(status.body.starts_with(
        R"({"connected":false,"version":null,"interception_backend":"Indisponível","sessions":[],)"))
        << status.body;
    EXPECT_NE(status.body.find(R"("error":"Daemon indisponível ou sem permissão de acesso ()"), std::string::npos);
  }
  EXPECT_EQ(read_file(marker), "start tervik-svc.service\n");
  const Reply comparison = lone.invoke("get_route_comparison", "{}");
  EXPECT_EQ(comparison.body,
            R"({"game_name":null,"direct":{"rtt_ms":null,"jitter_ms":null,"loss_pct":null},)"
            R"("optimized":{"rtt_ms":null,"jitter_ms":null,"loss_pct":null},"mode":"Sem medição","gain_pct":null,)"
            R"("hysteresis":{"state":"Aguardando medições reais","min_gain_ms":8.0,"required_samples":5,)"
            R"("sustained_samples":0},"paths":[]})");
}

// A TCP listener on 127.0.0.1 that takes one connection and says nothing until told to hang up: a TLS server that
// never finishes its handshake.
class SilentServer {
 public:
  SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() {
    hang_up();
    ::close(fd_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  /// Waits for the one connection.
  bool accept_one() {
    timeval limit{60, 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    peer_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return peer_ >= 0;
  }
  void hang_up() {
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
  }

 private:
  int fd_;
  int peer_ = -1;
  std::uint16_t port_ = 0;
};

// The user quits while an update check waits on a server that never answers. The check's request may end at
// any moment of the shutdown (here: as the stop signal lands), and it must neither hold the exit up nor touch
// what the exit has already taken down.
TEST(UiBridgeExit, EndsAtOnceWhileAnUpdateCheckIsStillInFlight) {
  const fs::path dir = make_temp_dir();
  SilentServer silent;
  UiProgram ui(dir, "ui",
               {{"TERVIK_IPC_SOCKET", (dir / "absent.sock").string()}, {"TERVIK_UI_SERVICE_START", "/bin/false"}});
  ASSERT_TRUE(ui.ready) << ui.ui->stderr_text();
  const std::string args = fmt::format(R"({{"manifestUrl":"https://127.0.0.1:{}/manifest.json"}})", silent.port());
  auto answer = std::async(std::launch::async, [&] { return ui.invoke("check_app_update", args); });
  ASSERT_TRUE(silent.accept_one());
  ui.ui->signal(SIGTERM);
  silent.hang_up();
  EXPECT_EQ(ui.ui->wait(), 0) << ui.ui->stderr_text();
  EXPECT_EQ(ui.ui->stderr_text().find("Sanitizer"), std::string::npos) << ui.ui->stderr_text();
  (void)answer.get();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tervik::client

namespace tervik::client {
namespace {

std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// A GET of one asset, with the reply's headers lower-cased.
std::pair<Reply, std::string> get_asset(std::uint16_t port, const std::string& path, const char* accept_encoding) {
  CURL* h = curl_easy_init();
  Reply r;
  std::string headers;
  curl_slist* list = nullptr;
  if (accept_encoding != nullptr)
    list = curl_slist_append(list, (std::string("Accept-Encoding: ") + accept_encoding).c_str());
  const std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &collect_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 60'000L);
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  for (char& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {r, headers};
}

TEST_F(UiBridge, ServesThePageBrotliEncodedOnlyToClientsThatTakeIt) {
  const auto [packed, packed_headers] = get_asset(ui_->port, "/assets/index-PmgYqy6h.js", "gzip, deflate, br");
  ASSERT_EQ(packed.status, 200);
  EXPECT_NE(packed_headers.find("content-encoding: br\r\n"), std::string::npos) << packed_headers;
  EXPECT_NE(packed_headers.find("content-type: text/javascript"), std::string::npos) << packed_headers;
  // The page may connect to this bridge's own port and nowhere else on the machine.
  const std::string own_bridge = fmt::format("connect-src 'self' ipc: http://127.0.0.1:{};", ui_->port);
  EXPECT_NE(packed_headers.find("content-security-policy: default-src 'self'"), std::string::npos);
  EXPECT_NE(packed_headers.find(own_bridge), std::string::npos) << packed_headers;
  EXPECT_EQ(packed_headers.find(":*"), std::string::npos) << packed_headers;
  EXPECT_EQ(packed.body, std::string(find_page_asset("/assets/index-PmgYqy6h.js").brotli));

  const auto [plain, plain_headers] = get_asset(ui_->port, "/assets/index-lN-s1V5O.css", "gzip");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain_headers.find("content-encoding:"), std::string::npos) << plain_headers;
  EXPECT_NE(plain_headers.find("content-type: text/css"), std::string::npos) << plain_headers;
  EXPECT_EQ(plain.body, decompress_page_asset(find_page_asset("/assets/index-lN-s1V5O.css")));

  const auto [fallback, fallback_headers] = get_asset(ui_->port, "/settings", nullptr);
  EXPECT_NE(fallback.body.find("<title>Halvora</title>"), std::string::npos) << fallback.body;
}

}  // namespace
}  // namespace tervik::client

namespace tervik::client {
namespace {

// Sends `request` whole on a plain socket, ends the sending side and reads everything until the bridge closes.
std::string raw_exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket failed";
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) {
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::array<char, 4096> chunk;
    for (;;) {
      const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n < 0) {
        got += fmt::format("<recv: {}>", std::strerror(errno));
        break;
      }
      if (n == 0) break;
      got.append(chunk.data(), static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// A request over the bridge's limits is answered with its status before the connection closes, never with a
// bare close or a reset.
TEST_F(UiBridge, OversizedRequestsGetTheirStatusBeforeTheClose) {
  const std::string start = fmt::format(
      "POST /invoke/ping_daemon HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
      "X-Tervik-Key: {}\r\nContent-Type: application/json\r\n",
      ui_->port, ui_->key);
  const std::string big_body(kMaxBridgeBody + 1, ' ');
  struct Row {
    const char* why;
    std::string request;
    const char* status_line;
  };
  const Row rows[] = {
      {"body one byte over 1 MiB, sent", start + fmt::format("Content-Length: {}\r\n\r\n", big_body.size()) + big_body,
       "HTTP/1.1 413 "},
      {"2 GiB body declared", start + "Content-Length: 2147483648\r\n\r\n{}", "HTTP/1.1 413 "},
      {"chunked body over 1 MiB",
       start + fmt::format("Transfer-Encoding: chunked\r\n\r\n{:x}\r\n", big_body.size()) + big_body + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"20 KiB header", start + "X-Filler: " + std::string(20 * 1024, 'a') + "\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 431 "},
      {"within the limits", start + "Content-Length: 2\r\nConnection: close\r\n\r\n{}", "HTTP/1.1 200 "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const std::string reply = raw_exchange(ui_->port, r.request);
    EXPECT_TRUE(reply.starts_with(r.status_line)) << reply.substr(0, 200);
    EXPECT_EQ(reply.find("<recv:"), std::string::npos) << reply.substr(0, 200);
  }
  EXPECT_EQ(ui_->invoke("ping_daemon", "{}").status, 200) << "the bridge still serves";
}

}  // namespace
}  // namespace tervik::client
