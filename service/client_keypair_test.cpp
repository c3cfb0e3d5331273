#include "service/client_keypair.hpp"

#include <grp.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/env.hpp"
#include "common/hex.hpp"
#include "common/temp_dir_for_test.hpp"
#include "service/token_file.hpp"

namespace tervik::service {
namespace {
namespace fs = std::filesystem;

constexpr const char* kPrivHex = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr const char* kPubHex = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

ServiceConfig config_in(const fs::path& dir) {
  ServiceConfig c;
  c.ipc.token_file = dir / "tervik.token";
  c.client_key_file = dir / "client.key";
  c.client_pub_file = dir / "client.pub";
  return c;
}

TEST(ClientKeypair, KeyFileFormsTable) {
  std::string raw32(32, '\0');
  std::array<std::uint8_t, 32> priv{};
  ASSERT_TRUE(from_hex_into(kPrivHex, priv));
  std::copy(priv.begin(), priv.end(), raw32.begin());

  struct Row {
    const char* why;
    std::optional<std::string> key_file;  // nullopt: no file
    bool kept;                            // the file's key is used and the file is left as it is
  };
  const Row rows[] = {
      {"lower-case hex", std::string(kPrivHex), true},
      {"upper-case hex with line end", " 77076D0A7318A57D3C16C17251B26645DF4C2F87EBC0992AB177FBA51DB92C2A\n", true},
      {"32 raw bytes", raw32, true},
      {"63 hex digits: replaced", std::string(kPrivHex).substr(1), false},
      {"garbage: replaced", "not a key", false},
      {"empty: replaced", "", false},
      {"no file: generated", std::nullopt, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    TempDirForTest dir;
    const ServiceConfig c = config_in(dir / "svc");
    if (r.key_file) put(*c.client_key_file, *r.key_file);
    const auto pair = load_or_create_client_keypair(c);
    ASSERT_TRUE(pair) << pair.error().message();
    EXPECT_EQ(slurp(*c.client_pub_file), to_hex(pair->public_key()));
    if (r.kept) {
      EXPECT_EQ(to_hex(pair->public_key()), kPubHex);
      EXPECT_EQ(slurp(*c.client_key_file), *r.key_file);
    } else {
      const std::string stored = slurp(*c.client_key_file);
      EXPECT_EQ(stored, to_hex(pair->private_key().span()));
      EXPECT_EQ(mode_of(*c.client_key_file), 0600u);
      EXPECT_EQ(crypto::derive_public_key(pair->private_key()), *pair);
    }
  }
}

TEST(ClientKeypair, TextOfThirtyTwoCharactersIsARawKey) {
  TempDirForTest dir;
  const ServiceConfig c = config_in(dir.path());
  const std::string text32 = "abcdefghijklmnopqrstuvwxyz012345";
  put(*c.client_key_file, text32);
  const auto pair = load_or_create_client_keypair(c);
  ASSERT_TRUE(pair);
  EXPECT_EQ(std::string(pair->private_key().bytes().begin(), pair->private_key().bytes().end()), text32);
  EXPECT_EQ(slurp(*c.client_key_file), text32);
}

TEST(ClientKeypair, SecondStartReadsTheSamePairBack) {
  TempDirForTest dir;
  const ServiceConfig c = config_in(dir.path());
  const auto first = load_or_create_client_keypair(c);
  ASSERT_TRUE(first);
  fs::remove(*c.client_pub_file);
  const auto second = load_or_create_client_keypair(c);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(slurp(*c.client_pub_file), to_hex(first->public_key()));
}

TEST(ClientKeypair, EnvironmentKeyLeavesKeyFileUntouched) {
  TempDirForTest dir;
  ServiceConfig c = config_in(dir.path());
  put(*c.client_key_file, "unrelated");
  std::array<std::uint8_t, 32> priv{};
  ASSERT_TRUE(from_hex_into(kPrivHex, priv));
  c.client_keypair = crypto::derive_public_key(priv);
  const auto pair = load_or_create_client_keypair(c);
  ASSERT_TRUE(pair);
  EXPECT_EQ(to_hex(pair->public_key()), kPubHex);
  EXPECT_EQ(slurp(*c.client_key_file), "unrelated");
  EXPECT_EQ(slurp(*c.client_pub_file), kPubHex);
}

TEST(ClientKeypair, ReplacesAKeyFileThatOthersCouldRead) {
  TempDirForTest dir;
  const ServiceConfig c = config_in(dir.path());
  put(*c.client_key_file, "short");
  ASSERT_EQ(::chmod(c.client_key_file->c_str(), 0666), 0);
  ASSERT_TRUE(load_or_create_client_keypair(c));
  EXPECT_EQ(mode_of(*c.client_key_file), 0600u);
}

TEST(ClientKeypair, UnwritableKeyFileStillGivesAPair) {
  TempDirForTest dir;
  ServiceConfig c = config_in(dir.path());
  fs::create_directories(dir / "blocker");
  c.client_key_file = dir / "blocker";  // a folder: neither readable as a key nor replaceable by a file
  c.client_pub_file = dir / "file/under/a/file";
  put(dir / "file", "x");
  const auto pair = load_or_create_client_keypair(c);
  ASSERT_TRUE(pair);
  EXPECT_TRUE(fs::is_directory(dir / "blocker"));
}

TEST(EngineConfig, CarriesSettingsAndTuning) {
  TempDirForTest dir;
  ServiceConfig c = config_in(dir.path());
  c.handshake_attempts = 0;
  c.handshake_timeout = std::chrono::milliseconds(750);
  c.drain_timeout = std::chrono::milliseconds(0);
  const auto e = build_engine_config(c);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->handshake_attempts, 1u);
  EXPECT_EQ(e->handshake_timeout, std::chrono::milliseconds(750));
  EXPECT_EQ(e->drain_timeout, std::chrono::milliseconds(0));
  EXPECT_EQ(e->probe_interval, std::chrono::milliseconds(100));
  EXPECT_EQ(e->keepalive_interval, std::chrono::seconds(10));
  EXPECT_EQ(e->multipath.queuing_threshold, std::chrono::milliseconds(40));
  EXPECT_EQ(e->multipath.min_joint_samples, 10u);
  EXPECT_EQ(e->multipath.loss_limit, 2u);
  EXPECT_FALSE(e->multipath.uplink_capacity_bps);
  EXPECT_EQ(slurp(*c.client_pub_file), to_hex(e->client_keypair.public_key()));
}

TEST(TokenFile, WritesExactTokenWithGroupReadMode) {
  TempDirForTest dir;
  ServiceConfig c = config_in(dir / "a/b");
  c.ipc.auth_token = SecretString(std::string(64, 'f'));
  ASSERT_TRUE(persist_ipc_token(c));
  EXPECT_EQ(slurp(*c.ipc.token_file), std::string(64, 'f'));
  EXPECT_EQ(fs::file_size(*c.ipc.token_file), 64u);
  EXPECT_EQ(mode_of(*c.ipc.token_file), 0640u);

  ASSERT_EQ(::chmod(c.ipc.token_file->c_str(), 0666), 0);
  c.ipc.auth_token = SecretString("abcdefghijklmnop");
  ASSERT_TRUE(persist_ipc_token(c));
  EXPECT_EQ(slurp(*c.ipc.token_file), "abcdefghijklmnop");
  EXPECT_EQ(mode_of(*c.ipc.token_file), 0640u);

  c.ipc.token_file.reset();
  EXPECT_TRUE(persist_ipc_token(c));
}

// A desktop user in the token's group reads the token of a service running as root; a group this machine does not
// have leaves the file as it was written.
TEST(TokenFile, GivenToItsGroupWhenTheGroupExists) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another group";
  const group* other = ::getgrnam("nogroup");
  if (other == nullptr) GTEST_SKIP() << "needs the group nogroup";
  const gid_t other_gid = other->gr_gid;
  TempDirForTest dir;
  ServiceConfig c = config_in(dir / "a");
  c.ipc.auth_token = SecretString(std::string(32, 'g'));
  struct stat st {};
  ASSERT_TRUE(persist_ipc_token(c, "nogroup"));
  ASSERT_EQ(::stat(c.ipc.token_file->c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, other_gid);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  ASSERT_EQ(::unlink(c.ipc.token_file->c_str()), 0);
  ASSERT_TRUE(persist_ipc_token(c, "no-such-group-here"));
  ASSERT_EQ(::stat(c.ipc.token_file->c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, ::getegid());
}

TEST(TokenFile, FolderThatCannotBeCreatedIsAnIoError) {
  TempDirForTest dir;
  put(dir / "file", "x");
  ServiceConfig c = config_in(dir / "file");  // the token's folder would be a regular file
  c.ipc.auth_token = SecretString("abcdefghijklmnop");
  const auto r = persist_ipc_token(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ipc::ServiceErrorKind::Io);
  EXPECT_TRUE(r.error().message().starts_with("I/O error: ")) << r.error().message();
}

// A link where a file of the service's own belongs is never followed: the file it points at keeps its content and
// its mode, and the start ends with an error naming the path. Short and long targets alike (a long one was read
// as the token, a short one overwritten).
TEST(OwnFiles, ALinkWhereTheServiceKeepsAFileIsAnErrorNamingThePath) {
  struct Case {
    const char* why;
    std::string target_content;
    fs::path (*link_of)(const ServiceConfig&);
  };
  const Case cases[] = {
      {"token, long target", std::string(40, 'x'), [](const ServiceConfig& c) { return *c.ipc.token_file; }},
      {"token, short target", "short", [](const ServiceConfig& c) { return *c.ipc.token_file; }},
      {"private key", kPrivHex, [](const ServiceConfig& c) { return *c.client_key_file; }},
      {"public key", "keep me", [](const ServiceConfig& c) { return *c.client_pub_file; }},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    TempDirForTest dir;
    const fs::path svc = dir / ("svc" + std::to_string(++n));
    fs::create_directories(svc);
    ServiceConfig c = config_in(svc);
    c.ipc.auth_token = SecretString(std::string(32, 't'));
    const fs::path outside = dir / "elsewhere.txt";
    std::ofstream(outside) << k.target_content << std::flush;
    ASSERT_EQ(::chmod(outside.c_str(), 0604), 0);
    const fs::path link = k.link_of(c);
    fs::create_symlink(outside, link);

    std::string error;
    if (link == *c.ipc.token_file) {
      // Read at the settings' load, written at the start: both refuse the link.
      MapEnvironment env{{"TERVIK_IPC_TOKEN_FILE", link.string()}};
      const auto loaded = load_service_config_from_env(env);
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(), "I/O error: " + link.string() + " is a symbolic link; not followed");
      const auto written = persist_ipc_token(c);
      ASSERT_FALSE(written);
      error = written.error().message();
    } else {
      const auto pair = load_or_create_client_keypair(c);
      ASSERT_FALSE(pair);
      error = pair.error().message();
    }
    EXPECT_EQ(error, "I/O error: " + link.string() + " is a symbolic link; not followed");
    EXPECT_TRUE(fs::is_symlink(link));
    std::ifstream in(outside);
    const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(now, k.target_content);
    EXPECT_EQ(mode_of(outside), 0604u);
  }
}

}  // namespace
}  // namespace tervik::service
