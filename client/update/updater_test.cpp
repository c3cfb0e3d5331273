#include "client/update/updater.hpp"

#include <sys/stat.h>

#include <cctype>

#include <gtest/gtest.h>

#include "client/update/release_server_test.hpp"
#include "common/blocking_executor.hpp"
#include "testing/wait.hpp"

namespace tervik::update {
namespace {

class UpdaterFlow : public ::testing::Test {
 protected:
  Updater updater() { return updater_with(rig_.config()); }
  Updater updater_with(UpdaterConfig config) {
    return Updater(std::move(config), blocking_, std::make_shared<UnsignedInstallerTrust>());
  }
  std::expected<AppUpdateInfo, std::string> check(Updater& u, std::optional<std::string> arg = std::nullopt) {
    return run_for_test(io_, u.check(env_, std::move(arg)));
  }
  std::expected<Installed, std::string> install(Updater& u, std::optional<std::string> arg = std::nullopt) {
    return run_for_test(io_, u.install(env_, std::move(arg)));
  }
  static std::string error_of(const std::expected<Installed, std::string>& r) { return r ? "ok" : r.error(); }

  ReleaseServerForTest rig_;
  MapEnvironment env_{{"TERVIK_UPDATE_MANIFEST_URL", rig_.manifest_url()}};
  boost::asio::io_context io_;
  BlockingExecutor blocking_{2};
};

TEST_F(UpdaterFlow, CheckAnswersTheSignedRelease) {
  ReleaseForTest release;
  const std::string digest = sha256_hex(ReleaseSignerForTest::as_bytes(release.installer));
  release.sha256 = digest;
  for (char& c : release.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  rig_.serve(release);
  auto u = updater();

  const auto info = check(u);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(app_update_info_json(*info),
            R"({"current_version":"3.0.1","latest_version":"3.0.2","update_available":true,"installer_url":")" +
                rig_.server.base_url() + R"(/pool/halvora.deb","sha256":")" + digest +
                R"(","size_bytes":34,"released_at":"2026-12-01","notes":null})");
  const auto seen = rig_.server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/latest.json");
  EXPECT_EQ(seen[1].target, "/latest.json.sig");
  EXPECT_EQ(seen[0].headers.at("user-agent"), "Halvora-Updater/3.0.1");

  release.version = "3.0.1";
  rig_.serve(release);
  const auto same = check(u);
  ASSERT_TRUE(same) << same.error();
  EXPECT_FALSE(same->update_available);
  EXPECT_EQ(error_of(install(u)), "Você já está na versão mais recente (v3.0.1)");
  EXPECT_TRUE(rig_.server.requests_to("/pool/halvora.deb").empty());
}

TEST_F(UpdaterFlow, InstallWritesAPrivateCopyAndLaunchesExactlyIt) {
  ReleaseForTest release;
  release.extra = R"(,"size_bytes":99999)";  // the declared size takes no part: only the range and the digest
  rig_.serve(release);
  auto u = updater();

  const auto done = install(u);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->message, "Atualização v3.0.2 verificada (SHA-256 OK). Instalando agora\u2026");
  EXPECT_EQ(done->installer.filename(), "halvora_3.0.2_amd64.deb");
  const auto folders = rig_.private_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(done->installer.parent_path(), folders[0]);
  struct stat st {};
  ASSERT_EQ(::stat(folders[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(done->installer.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file_for_test(done->installer), release.installer);
  EXPECT_EQ(read_file_for_test(rig_.dir.path() / "launched"), release.installer);
  EXPECT_NE(read_file_for_test(rig_.dir.path() / "args").find(done->installer.string()), std::string::npos);

  // A second install makes a folder of its own, whatever the first one left behind.
  const auto again = install(u);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(rig_.private_folders().size(), 2u);
  rig_.release_installer();
  EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(rig_.dir.path() / "restarted"); }));
}

TEST_F(UpdaterFlow, EachRefusalHasItsText) {
  const ReleaseSignerForTest stranger;
  struct Case {
    const char* why;
    std::function<void(ReleaseForTest&, UpdaterConfig&, MapEnvironment&)> change;
    std::string text;  // the whole text, or its start when `prefix`
    bool prefix = false;
    bool leaves_file = false;  // the installer was written and stays
  };
  const Case cases[] = {
      {"signature by another key",
       [&](ReleaseForTest& r, UpdaterConfig&, MapEnvironment&) {
         r.sign = [&](const std::string& body) { return stranger.raw(body); };
       },
       "Assinatura Ed25519 do manifesto inválida: Signature verification failed: invalid signature or unauthorized "
       "key"},
      {"empty signature",
       [](ReleaseForTest& r, UpdaterConfig&, MapEnvironment&) { r.sign = [](const std::string&) { return ""; }; },
       "Assinatura Ed25519 do manifesto inválida: Invalid signature format: signature must be 64 bytes encoded in "
       "hex (128 chars) or base64 (86-88 chars), length=0"},
      {"signature text of 128 characters, one not hex",
       [&](ReleaseForTest& r, UpdaterConfig&, MapEnvironment&) {
         r.sign = [&](const std::string& body) { return "x" + rig_.signer.hex(body).substr(1); };
       },
       "Assinatura Ed25519 do manifesto inválida: Invalid signature format: signature must be 64 bytes encoded in "
       "hex (128 chars) or base64 (86-88 chars), length=128"},
      {"signature body over 512 bytes",
       [](ReleaseForTest& r, UpdaterConfig&, MapEnvironment&) {
         r.sign = [](const std::string&) { return std::string(513, 'a'); };
       },
       "Assinatura do manifesto excedeu o tamanho máximo permitido"},
      {"digest of other bytes",
       [](ReleaseForTest& r, UpdaterConfig&, MapEnvironment&) { r.sha256 = std::string(64, 'A'); },
       "Falha de integridade SHA-256: esperado " + std::string(64, 'a') + ", recebido ", true},
      {"installer over the cap", [](ReleaseForTest&, UpdaterConfig& c, MapEnvironment&) { c.max_installer = 8; },
       "Tamanho informado do instalador é inválido"},
      {"empty installer", [](ReleaseForTest& r, UpdaterConfig&, MapEnvironment&) { r.installer.clear(); },
       "Tamanho informado do instalador é inválido"},
      {"installer over http",
       [&](ReleaseForTest& r, UpdaterConfig&, MapEnvironment&) {
         r.installer_url = "http://127.0.0.1:" + std::to_string(rig_.server.port()) + r.installer_path;
       },
       "URL do instalador exige HTTPS válido sem credenciais"},
      {"manifest over http",
       [&](ReleaseForTest&, UpdaterConfig&, MapEnvironment& e) {
         (void)e.set("TERVIK_UPDATE_MANIFEST_URL",
                     "http://127.0.0.1:" + std::to_string(rig_.server.port()) + "/latest.json");
       },
       "URL do manifesto de atualização exige HTTPS válido sem credenciais"},
      {"built-in address not tried after a bad variable",
       [](ReleaseForTest&, UpdaterConfig&, MapEnvironment& e) { (void)e.set("TERVIK_UPDATE_MANIFEST_URL", "::"); },
       "URL do manifesto de atualização inválida: ", true},
      {"version not newer", [](ReleaseForTest& r, UpdaterConfig&, MapEnvironment&) { r.version = "v3.0.1"; },
       "Você já está na versão mais recente (v3.0.1)"},
      {"older version", [](ReleaseForTest& r, UpdaterConfig&, MapEnvironment&) { r.version = "3.0.1-rc.1"; },
       "Você já está na versão mais recente (v3.0.1)"},
      {"signature required by policy",
       [](ReleaseForTest&, UpdaterConfig&, MapEnvironment& e) { (void)e.set("TERVIK_REQUIRE_AUTHENTICODE", "yes"); },
       "Instalador Windows sem assinatura Authenticode válida"},
      {"elevation declined", [&](ReleaseForTest&, UpdaterConfig&, MapEnvironment&) { rig_.elevation_answers(false); },
       "Atualização cancelada ou permissão de administrador recusada", false, true},
      {"no launcher", [](ReleaseForTest&, UpdaterConfig& c, MapEnvironment&) { c.launch.launcher = {"nope"}; },
       "Falha ao iniciar o instalador de atualização: No such file or directory", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ReleaseForTest release;
    UpdaterConfig config = rig_.config();
    MapEnvironment env = env_;
    rig_.elevation_answers(true);
    c.change(release, config, env);
    rig_.serve(release);
    for (const auto& f : rig_.private_folders()) std::filesystem::remove_all(f);
    auto u = updater_with(config);
    const std::string got = error_of(run_for_test(io_, u.install(env, std::nullopt)));
    if (c.prefix) {
      EXPECT_TRUE(got.starts_with(c.text)) << got;
    } else {
      EXPECT_EQ(got, c.text);
    }
    // A refused signature policy deletes the file it wrote; a failed launch keeps it.
    std::size_t files = 0;
    for (const auto& f : rig_.private_folders()) files += std::distance(std::filesystem::directory_iterator(f), {});
    EXPECT_EQ(files, c.leaves_file ? 1u : 0u);
  }
}

TEST_F(UpdaterFlow, FetchLimitsAndFaults) {
  ReleaseForTest release;
  const std::string body = rig_.serve(release);
  auto u = updater();

  // A manifest address with a query: the signature's address is the whole text with ".sig" after the query.
  const std::string sig = rig_.signer.raw(body);
  rig_.server.script("/q.json", {testing::ControlReply{200, body}, testing::ControlReply{200, sig}});
  const auto queried = check(u, "  " + rig_.server.base_url() + "/q.json?channel=beta  ");
  ASSERT_TRUE(queried) << queried.error();
  EXPECT_EQ(rig_.server.requests_to("/q.json").at(1).target, "/q.json?channel=beta.sig");

  // A blank argument counts as absent: the variable's address is used.
  EXPECT_TRUE(check(u, "   "));

  struct Case {
    const char* why;
    std::string path;
    std::vector<testing::ControlReply> replies;  // for `path`
    std::string text;
    bool prefix = false;
  };
  std::string at_cap = body;
  at_cap.resize(kMaxManifestBytes, ' ');
  const Case cases[] = {
      {"manifest of exactly the cap",
       "/latest.json",
       {{200, at_cap}},
       "Assinatura Ed25519 do manifesto inválida: Signature verification failed: invalid signature or unauthorized "
       "key"},  // read whole, then refused by its signature
      {"manifest one byte over",
       "/latest.json",
       {{200, at_cap + " "}},
       "Manifesto de atualização excedeu o tamanho máximo permitido"},
      {"manifest error status", "/latest.json", {{503, "down"}}, "Servidor de atualizações retornou erro: ", true},
      {"missing signature",
       "/latest.json.sig",
       {{404, ""}},
       "Assinatura do manifesto (.sig) ausente ou indisponível: ",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    rig_.serve(release);
    rig_.server.script(c.path, c.replies);
    const auto r = check(u);
    const std::string got = r ? "ok" : r.error();
    if (c.prefix) {
      EXPECT_TRUE(got.starts_with(c.text)) << got;
    } else {
      EXPECT_EQ(got, c.text);
    }
  }

  UpdaterConfig unreachable = rig_.config();
  unreachable.roots_pem = "not a certificate";
  auto broken = updater_with(unreachable);
  const auto r = check(broken);
  EXPECT_EQ(r ? "ok" : r.error(), "Falha ao inicializar cliente HTTPS: invalid trusted roots");
}

// The manifest is looked for on the update server the build names, and nowhere else by default.
TEST(BuiltInManifest, IsOnTheBuildsUpdateServer) {
  EXPECT_EQ(UpdaterConfig{}.builtin_manifest_url, std::string(TERVIK_BUILTIN_UPDATE_URL) + "/latest.json");
  EXPECT_TRUE(check_https_url(UpdaterConfig{}.builtin_manifest_url, "URL do manifesto de atualização").has_value());
}

TEST(InstallerFile, IsNamedByVersionAndKind) {
  struct Case {
    const char* version;
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"3.0.2 beta/x", "/dl/setup.exe", "Halvora-Setup-3.0.2_beta_x.exe"},
      {"3.0.2", "/dl/Halvora.TAR.GZ", "Halvora-3.0.2.tar.gz"},
      {"3.0.2", "/dl/h.tgz", "Halvora-3.0.2.tar.gz"},
      {"3.0.2", "/dl/pkg.deb", "halvora_3.0.2_amd64.deb"},
      {"3.0.2-rc.1", "/dl/Halvora.AppImage", "Halvora-3.0.2-rc.1.AppImage"},
      {"v3.0.2\u00e9\u4e2d", "/dl/file", "Halvora-Setup-v3.0.2__.exe"},  // one "_" per character outside ASCII
      {"3.0.2", "/", "Halvora-Setup-3.0.2.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(installer_file_name(c.version, c.path), c.name);
  }
}

TEST(DownloadedInstaller, IsJudgedByItsRangeAndDigestOnly) {
  const std::string bytes = "abc";
  const std::string digest = sha256_hex(ReleaseSignerForTest::as_bytes(bytes));
  EXPECT_TRUE(verify_downloaded_installer(ReleaseSignerForTest::as_bytes(bytes), " " + digest + "\n"));
  EXPECT_EQ(verify_downloaded_installer({}, digest).error(), "Arquivo baixado com tamanho inválido");
  EXPECT_EQ(verify_downloaded_installer(ReleaseSignerForTest::as_bytes(bytes), digest, 2).error(),
            "Arquivo baixado com tamanho inválido");
  EXPECT_EQ(verify_downloaded_installer(ReleaseSignerForTest::as_bytes("abd"), digest).error(),
            "Falha de integridade SHA-256: esperado " + digest + ", recebido " +
                sha256_hex(ReleaseSignerForTest::as_bytes("abd")));
}

}  // namespace
}  // namespace tervik::update
