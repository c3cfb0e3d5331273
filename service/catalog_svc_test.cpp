// The regional catalog in the real tervik-svc program: a local HTTPS catalog server with a certificate of a
// test authority, a test signing key, the cache in a temporary folder. Each start of the service runs one
// refresh at once; later refreshes are 240 s apart, so each step below is one start.
#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "common/base64.hpp"
#include "common/sha256.hpp"
#include "testing/catalog_objects.hpp"
#include "testing/child_process.hpp"
#include "testing/fake_control_plane.hpp"
#include "testing/test_ca.hpp"

namespace tervik::service {
namespace {
namespace fs = std::filesystem;
using tervik::testing::ChildProcess;
using tervik::testing::ControlReply;

constexpr std::string_view kRefreshFailed = "catalog refresh failed; retaining current generation game_id=cs2 err=";

Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void write_bytes(const fs::path& p, const Bytes& b) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
std::string as_text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

class CatalogSvc : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/tvk-cat-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "catalog-ca.pem") << ca_.cert_pem();
    server_ = std::make_unique<testing::FakeControlPlane>(ca_.issue_loopback_server());
    env_ = {{"ProgramData", dir_.string()},
            {"TERVIK_IPC_SOCKET", (dir_ / "svc.sock").string()},
            {"TERVIK_CATALOG_ORIGIN", server_->base_url() + "/cat"},
            {"TERVIK_CATALOG_REGION", "BR"},
            {"TERVIK_CATALOG_CACHE", (dir_ / "cache").string()},
            {"TERVIK_CATALOG_CA_FILE", (dir_ / "catalog-ca.pem").string()},
            {"TERVIK_CATALOG_SIGNING_PUBLIC_KEY", signer_.key_hex()},
            {"TERVIK_DATAPATH_BACKEND", "windivert"},      // the simulated capture: no rule on this machine
            {"TERVIK_CONTROL_URL", "http://127.0.0.1:1"}};  // the kill-switch poller stays on loopback
  }
  void TearDown() override {
    svc_.reset();
    fs::remove_all(dir_);
  }

  [[nodiscard]] fs::path cache_file() const { return dir_ / "cache" / "cs2" / "BR" / "active.hvz"; }
  [[nodiscard]] Bytes object(std::uint64_t generation, std::string_view extra = "") const {
    return signer_.object(testing::region_object_json(generation) + std::string(extra));
  }
  void serve(const std::string& name, const Bytes& body) {
    server_->script("/cat/cs2/BR/" + name, ControlReply{200, as_text(body), {}, {}});
  }
  void point(std::uint64_t generation, const std::string& sha, const std::string& delta_base = {}) {
    const std::string base = delta_base.empty() ? "" : fmt::format(R"(,"delta_base":"{}")", delta_base);
    server_->script_json("/cat/cs2/BR/latest.json",
                         fmt::format(R"({{"generation":{},"sha256":"{}"{}}})", generation, sha, base));
  }
  std::string publish(const Bytes& obj, std::uint64_t generation, const std::string& delta_base = {}) {
    const std::string sha = sha256_hex(obj);
    serve(sha + ".hvz", obj);
    point(generation, sha, delta_base);
    return sha;
  }
  [[nodiscard]] std::size_t asked(const std::string& name) const {
    return server_ ? server_->requests_to("/cat/cs2/BR/" + name).size() : 0;
  }

  // One start of the service until `line` is on its standard error, then an orderly stop.
  void run_until(const std::string& line) {
    svc_ = std::make_unique<ChildProcess>(TERVIK_SVC_PATH, env_, (dir_ / "stderr.txt").string());
    ASSERT_TRUE(svc_->wait_for_stderr("tervik-svc ready")) << svc_->stderr_text();
    ASSERT_TRUE(svc_->wait_for_stderr(line)) << svc_->stderr_text();
    svc_->signal(SIGINT);
    EXPECT_EQ(svc_->wait(), 0) << "the refresh task ends at stop";
    log_ = svc_->stderr_text();
    svc_.reset();
  }
  [[nodiscard]] bool logged(std::string_view what) const { return log_.find(what) != std::string::npos; }

  testing::TestCa ca_;
  testing::CatalogSigner signer_{5};
  std::unique_ptr<testing::FakeControlPlane> server_;
  fs::path dir_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ChildProcess> svc_;
  std::string log_;
};

TEST_F(CatalogSvc, DownloadsAppliesDeltasAndServesTheCache) {
  // First start: no cache; the pointer and the whole object, written byte for byte.
  const Bytes first = object(1);
  const std::string sha1 = publish(first, 1);
  run_until("catalog installed game_id=cs2 generation=1");
  EXPECT_EQ(read_bytes(cache_file()), first);
  EXPECT_EQ(asked("latest.json"), 1u);
  EXPECT_EQ(asked(sha1 + ".hvz"), 1u);

  // A newer pointer with a delta from the cached object: the delta path, without the whole object.
  const Bytes second = object(2);
  const std::string sha2 = sha256_hex(second);
  // The new signature, the gzip header both objects share (copied), the rest of the new body.
  ASSERT_TRUE(std::equal(first.begin() + 64, first.begin() + 74, second.begin() + 64));
  const std::string delta =
      fmt::format(R"({{"base_sha256":"{}","edits":[{{"data":"{}"}},{{"offset":64,"length":10}},{{"data":"{}"}}]}})",
                  sha1, base64_encode(ByteSpan(second).first(64)), base64_encode(ByteSpan(second).subspan(74)));
  serve(sha1 + "-" + sha2 + ".delta", Bytes(delta.begin(), delta.end()));
  publish(second, 2, sha1);
  server_->script("/cat/cs2/BR/" + sha2 + ".hvz", ControlReply{500, "not for the delta path", {}, {}});
  run_until("catalog installed game_id=cs2 generation=2");
  EXPECT_TRUE(logged("stored catalog loaded game_id=cs2 generation=1"));
  EXPECT_EQ(read_bytes(cache_file()), second);
  EXPECT_EQ(asked(sha1 + "-" + sha2 + ".delta"), 1u);
  EXPECT_EQ(asked(sha2 + ".hvz"), 0u);

  // A delta that fails: the whole object in the same attempt, and no warning.
  const Bytes third = object(3);
  const std::string sha3 = publish(third, 3, sha2);
  serve(sha2 + "-" + sha3 + ".delta", Bytes{'{', '}'});
  run_until("catalog installed game_id=cs2 generation=3");
  EXPECT_EQ(read_bytes(cache_file()), third);
  EXPECT_EQ(asked(sha2 + "-" + sha3 + ".delta"), 1u);
  EXPECT_EQ(asked(sha3 + ".hvz"), 1u);
  EXPECT_FALSE(logged("catalog refresh failed"));

  // The server is gone: the cached catalog is served, the refresh fails and keeps it.
  server_.reset();
  run_until(std::string(kRefreshFailed));
  EXPECT_TRUE(logged("stored catalog loaded game_id=cs2 generation=3"));
  EXPECT_EQ(read_bytes(cache_file()), third);

  // A tampered cache is refused at start, and stays on disk for the next download to replace.
  Bytes tampered = third;
  tampered[100] ^= 0x01;
  write_bytes(cache_file(), tampered);
  run_until("stored catalog rejected game_id=cs2 err=invalid catalog signature");
  EXPECT_EQ(read_bytes(cache_file()), tampered);
}

TEST_F(CatalogSvc, RefusedRefreshesKeepTheActiveGeneration) {
  const Bytes active = object(5);
  struct Row {
    const char* why;
    std::function<void()> serve;
    std::string err;
  };
  const Row rows[] = {
      {"digest", [&] { point(6, std::string(63, 'a')); }, "catalog digest"},
      {"size",
       [&] {
         server_->script_json(
             "/cat/cs2/BR/latest.json",
             fmt::format(R"({{"generation":6,"sha256":"{}"}})", std::string(64, 'a')) + std::string(2048, ' '));
       },
       "catalog size"},
      {"hash",
       [&] {
         const std::string claimed(64, 'b');
         serve(claimed + ".hvz", object(6));
         point(6, claimed);
       },
       "catalog object hash"},
      {"generation mismatch", [&] { publish(object(6), 7); }, "catalog generation mismatch"},
      {"replay", [&] { publish(object(5, " "), 5); }, "catalog generation replay"},
      {"signature", [&] { publish(testing::CatalogSigner{6}.object(testing::region_object_json(6)), 6); },
       "invalid catalog signature"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    write_bytes(cache_file(), active);
    r.serve();
    run_until(std::string(kRefreshFailed) + r.err + "\n");
    EXPECT_TRUE(logged("stored catalog loaded game_id=cs2 generation=5"));
    EXPECT_FALSE(logged("catalog installed"));
    EXPECT_EQ(read_bytes(cache_file()), active);
  }
}

TEST_F(CatalogSvc, BadSettingsDisableTheCatalogOnly) {
  env_["TERVIK_CATALOG_GAMES"] = "cs2,not_valid";
  run_until("regional catalog disabled err=invalid catalog identifier");
  EXPECT_EQ(server_->requests().size(), 0u);

  env_.erase("TERVIK_CATALOG_GAMES");
  env_.erase("TERVIK_CATALOG_REGION");
  run_until("regional catalog disabled err=TERVIK_CATALOG_REGION\n");
  EXPECT_EQ(server_->requests().size(), 0u);
}

}  // namespace
}  // namespace tervik::service
