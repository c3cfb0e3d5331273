#include "service/service_config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "common/hex.hpp"
#include "common/temp_dir_for_test.hpp"
#include "service/service_dirs.hpp"
#include "service/worker_count.hpp"

namespace tervik::service {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kKeyHex = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";

// An environment whose service folder is a fresh temp folder, so no test reads a real token file.
struct Fixture {
  TempDirForTest dir;
  MapEnvironment env{{"ProgramData", dir.path().string()}};
  fs::path service_dir() const { return dir.path() / "Halvora"; }
};

TEST(WorkerCount, Table) {
  struct Row {
    std::optional<std::string> value;
    std::size_t workers;
  };
  const Row rows[] = {
      {std::nullopt, 2},
      {"0", 1},
      {"1", 1},
      {"8", 8},
      {"12", 8},
      {" 3 ", 3},
      {"+4", 4},
      {"-1", 2},
      {"", 2},
      {"   ", 2},
      {"+", 2},
      {"-", 2},
      {"4x", 2},
      {"0x10", 2},
      {"99999999999999999999999", 2},
      {"18446744073709551615", 8},
      {"\xFF", 2},
      {"\xE2\x80\x83"
       "5\t",
       5},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value.value_or("<unset>"));
    MapEnvironment env;
    if (r.value) {
      ASSERT_TRUE(env.set(kWorkerThreadsVariable, *r.value));
    }
    EXPECT_EQ(choose_worker_count(env), r.workers);
  }
}

TEST(ServiceConfig, DefaultsWithNothingSet) {
  Fixture f;
  auto a = load_service_config_from_env(f.env);
  auto b = load_service_config_from_env(f.env);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ipc.socket_path, fs::path("/run/tervik/tervik.sock"));
  EXPECT_EQ(a->ipc.pipe_name, "\\\\.\\pipe\\TervikIpc");
  EXPECT_EQ(a->ipc.auth_token.size(), 64u);
  EXPECT_TRUE(is_lower_hex(a->ipc.auth_token.expose()));
  EXPECT_FALSE(a->ipc.auth_token.equals(b->ipc.auth_token.expose()));
  EXPECT_EQ(a->ipc.token_file, f.service_dir() / "tervik.token");
  EXPECT_EQ(a->ipc.max_frame_len, 65536u);
  EXPECT_TRUE(a->ipc.allowed_peer_uids.empty());
  EXPECT_EQ(a->drain_timeout, 5s);
  EXPECT_EQ(a->handshake_timeout, 1s);
  EXPECT_EQ(a->handshake_attempts, 3u);
  EXPECT_EQ(a->default_relays, std::vector{SocketAddress::v4(127, 0, 0, 1, 41100)});
  EXPECT_EQ(a->control_plane_url, "https://control.halvora.example");
  EXPECT_EQ(a->killswitch_poll_interval, 5s);
  EXPECT_EQ(a->client_key_file, f.service_dir() / "client.key");
  EXPECT_EQ(a->client_pub_file, f.service_dir() / "client.pub");
  EXPECT_FALSE(a->client_keypair);
}

TEST(ServiceConfig, NumberSettingsTable) {
  struct Row {
    const char* name;
    std::string value;
    std::optional<std::string> error;  // nullopt: accepted
  };
  const Row rows[] = {
      {"TERVIK_HANDSHAKE_ATTEMPTS", "0", std::nullopt},
      {"TERVIK_HANDSHAKE_ATTEMPTS", "+7", std::nullopt},
      {"TERVIK_HANDSHAKE_ATTEMPTS", "-1", "TERVIK_HANDSHAKE_ATTEMPTS: invalid value \"-1\""},
      {"TERVIK_HANDSHAKE_ATTEMPTS", "7 s", "TERVIK_HANDSHAKE_ATTEMPTS: invalid value \"7 s\""},
      {"TERVIK_HANDSHAKE_ATTEMPTS", "4294967296", "TERVIK_HANDSHAKE_ATTEMPTS: invalid value \"4294967296\""},
      {"TERVIK_DRAIN_TIMEOUT_MS", " 2500 ", std::nullopt},
      {"TERVIK_DRAIN_TIMEOUT_MS", "   ", std::nullopt},
      {"TERVIK_DRAIN_TIMEOUT_MS", "abc", "TERVIK_DRAIN_TIMEOUT_MS: invalid value \"abc\""},
      {"TERVIK_DRAIN_TIMEOUT_MS", " 1\"0\t", "TERVIK_DRAIN_TIMEOUT_MS: invalid value \" 1\\\"0\\t\""},
      {"TERVIK_HANDSHAKE_TIMEOUT_MS", "18446744073709551615", std::nullopt},
      {"TERVIK_HANDSHAKE_TIMEOUT_MS", "18446744073709551616",
       "TERVIK_HANDSHAKE_TIMEOUT_MS: invalid value \"18446744073709551616\""},
      {"TERVIK_KILLSWITCH_POLL_INTERVAL_MS", "1 000", "TERVIK_KILLSWITCH_POLL_INTERVAL_MS: invalid value \"1 000\""},
      {"TERVIK_IPC_ALLOWED_UIDS", "1000, 0 ,,+5", std::nullopt},
      {"TERVIK_IPC_ALLOWED_UIDS", "1000, x1 ,2", "TERVIK_IPC_ALLOWED_UIDS: invalid value \"x1\""},
      {"TERVIK_RELAYS", "10.0.0.1:5000, ,10.0.0.2:5000", std::nullopt},
      {"TERVIK_RELAYS", "10.0.0.1", "TERVIK_RELAYS: invalid value \"10.0.0.1\""},
      {"TERVIK_RELAYS", "[::1]:5000, 10.0.0.1:x ", "TERVIK_RELAYS: invalid value \"10.0.0.1:x\""},
      {"TERVIK_IPC_TOKEN", "  0123456789abcde  ", "TERVIK_IPC_TOKEN must have at least 16 characters"},
      {"TERVIK_CLIENT_KEY", "0123456789", "TERVIK_CLIENT_KEY: invalid IPC request: expected 64 hex characters, got 10"},
      {"TERVIK_CLIENT_KEY", std::string(63, 'a') + "g",
       "TERVIK_CLIENT_KEY: invalid IPC request: invalid hex character 'g'"},
      {"TERVIK_IPC_PIPE", "TervikIpc", "TERVIK_IPC_PIPE: invalid value \"TervikIpc\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + "=" + r.value);
    Fixture f;
    ASSERT_TRUE(f.env.set(r.name, r.value));
    const auto c = load_service_config_from_env(f.env);
    ASSERT_EQ(c.has_value(), !r.error.has_value());
    if (!c) {
      EXPECT_EQ(c.error().kind(), ipc::ServiceErrorKind::Config);
      EXPECT_EQ(c.error().message(), "configuration error: " + *r.error);
    }
  }
}

TEST(ServiceConfig, AcceptedValues) {
  Fixture f;
  ASSERT_TRUE(f.env.set("TERVIK_HANDSHAKE_ATTEMPTS", "0"));
  ASSERT_TRUE(f.env.set("TERVIK_DRAIN_TIMEOUT_MS", " 2500 "));
  ASSERT_TRUE(f.env.set("TERVIK_HANDSHAKE_TIMEOUT_MS", "18446744073709551615"));
  ASSERT_TRUE(f.env.set("TERVIK_KILLSWITCH_POLL_INTERVAL_MS", "+250"));
  ASSERT_TRUE(f.env.set("TERVIK_IPC_ALLOWED_UIDS", "1000, 0 ,,+5"));
  ASSERT_TRUE(f.env.set("TERVIK_RELAYS", "10.0.0.1:5000, ,[::1]:6000"));
  ASSERT_TRUE(f.env.set("TERVIK_CONTROL_URL", "https://a.example"));
  ASSERT_TRUE(f.env.set("TERVIK_CONTROL_HTTP", "https://b.example"));
  ASSERT_TRUE(f.env.set("TERVIK_CLIENT_KEY_FILE", " /keys/k "));
  ASSERT_TRUE(f.env.set("TERVIK_CLIENT_KEY", std::string(" ") + kKeyHex + "\n"));
  const auto c = load_service_config_from_env(f.env);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->handshake_attempts, 1u);
  EXPECT_EQ(c->drain_timeout, 2500ms);
  EXPECT_EQ(c->handshake_timeout, Duration::max());
  EXPECT_EQ(c->killswitch_poll_interval, 250ms);
  EXPECT_EQ(c->ipc.allowed_peer_uids, (std::vector<std::uint32_t>{1000, 0, 5}));
  ASSERT_EQ(c->default_relays.size(), 2u);
  EXPECT_EQ(to_string(c->default_relays[1]), "[::1]:6000");
  EXPECT_EQ(c->control_plane_url, "https://a.example");
  EXPECT_EQ(c->client_key_file, fs::path(" /keys/k "));  // paths keep their blanks
  ASSERT_TRUE(c->client_keypair);
  EXPECT_EQ(to_hex(c->client_keypair->private_key().span()), kKeyHex);

  f.env.erase("TERVIK_CONTROL_URL");
  ASSERT_TRUE(f.env.set("TERVIK_RELAYS", ","));
  const auto d = load_service_config_from_env(f.env);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->control_plane_url, "https://b.example");
  EXPECT_TRUE(d->default_relays.empty());
}

TEST(ServiceConfig, TokenSettling) {
  struct Row {
    const char* why;
    std::optional<std::string> env_token;
    std::optional<std::string> file_content;  // of the default token file
    std::optional<std::string> expected;      // nullopt: the fresh 64-digit default
  };
  const Row rows[] = {
      {"16-character environment token wins, file not read", "  abcdefghijklmnop ", "zyxwvutsrqponmlkj",
       "abcdefghijklmnop"},
      {"file with blanks and line end", std::nullopt, "  abcdefghijklmnop \r\n", "abcdefghijklmnop"},
      {"file of 15 letters ignored", std::nullopt, "abcdefghijklmno", std::nullopt},
      {"file not UTF-8 ignored", std::nullopt, "abcdefghijklmnop\xFF", std::nullopt},
      {"no file", std::nullopt, std::nullopt, std::nullopt},
      {"blank environment token counts as unset", "   ", "abcdefghijklmnopq", "abcdefghijklmnopq"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    Fixture f;
    if (r.env_token) {
      ASSERT_TRUE(f.env.set("TERVIK_IPC_TOKEN", *r.env_token));
    }
    if (r.file_content) {
      fs::create_directories(f.service_dir());
      std::ofstream(f.service_dir() / "tervik.token", std::ios::binary) << *r.file_content;
    }
    const auto c = load_service_config_from_env(f.env);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->ipc.token_file, f.service_dir() / "tervik.token");
    if (r.expected) {
      EXPECT_EQ(c->ipc.auth_token.expose(), *r.expected);
    } else {
      EXPECT_EQ(c->ipc.auth_token.size(), 64u);
      EXPECT_TRUE(is_lower_hex(c->ipc.auth_token.expose()));
    }
  }
}

TEST(ServiceConfig, SocketPathMovesTokenFile) {
  struct Row {
    std::string socket;
    bool with_env_token;
    std::optional<std::string> token_file_var;
    std::optional<fs::path> token_file;  // nullopt: the service folder's
  };
  const Row rows[] = {
      {"/srv/ipc/svc.sock", false, std::nullopt, fs::path("/srv/ipc/tervik.token")},
      {"/srv/ipc/svc.sock", true, std::nullopt, std::nullopt},
      {"/srv/ipc/svc.sock", true, "/etc/t.token", fs::path("/etc/t.token")},
      {"svc.sock", false, std::nullopt, fs::path("tervik.token")},
      {"/", false, std::nullopt, std::nullopt},
      {"/srv/ipc/", false, std::nullopt, fs::path("/srv/tervik.token")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.socket);
    Fixture f;
    ASSERT_TRUE(f.env.set("TERVIK_IPC_SOCKET", r.socket));
    if (r.with_env_token) {
      ASSERT_TRUE(f.env.set("TERVIK_IPC_TOKEN", "abcdefghijklmnop"));
    }
    if (r.token_file_var) {
      ASSERT_TRUE(f.env.set("TERVIK_IPC_TOKEN_FILE", *r.token_file_var));
    }
    const auto c = load_service_config_from_env(f.env);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->ipc.socket_path, fs::path(r.socket));
    EXPECT_EQ(c->ipc.token_file, r.token_file.value_or(f.service_dir() / "tervik.token"));
  }
}

TEST(ServiceConfig, PipeNameMapsOntoSocketPath) {
  struct Row {
    const char* pipe;
    const char* socket_var;
    std::optional<std::string> socket;  // nullopt: rejected
  };
  const Row rows[] = {
      {"\\\\.\\pipe\\OtherIpc", nullptr, "/run/tervik/OtherIpc.sock"},
      {"\\\\.\\PIPE\\x", nullptr, "/run/tervik/x.sock"},
      {"/tmp/t/ipc.sock", nullptr, "/tmp/t/ipc.sock"},
      {"\\\\.\\pipe\\OtherIpc", "/srv/s.sock", "/srv/s.sock"},
      {"\\\\.\\pipe\\", nullptr, std::nullopt},
      {"\\\\.\\pipe\\..", nullptr, std::nullopt},
      {"\\\\.\\pipe\\a/b", nullptr, std::nullopt},
      {"relative.sock", nullptr, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.pipe);
    Fixture f;
    ASSERT_TRUE(f.env.set("TERVIK_IPC_PIPE", r.pipe));
    if (r.socket_var) {
      ASSERT_TRUE(f.env.set("TERVIK_IPC_SOCKET", r.socket_var));
    }
    const auto c = load_service_config_from_env(f.env);
    ASSERT_EQ(c.has_value(), r.socket.has_value());
    if (c) {
      EXPECT_EQ(c->ipc.pipe_name, r.pipe);
      EXPECT_EQ(c->ipc.socket_path, fs::path(*r.socket));
      // The pipe does not move the token file; only the socket variable does.
      EXPECT_EQ(c->ipc.token_file, r.socket_var ? fs::path("/srv/tervik.token") : f.service_dir() / "tervik.token");
    }
  }
}

TEST(ServiceConfig, PrintedFormRedactsSecrets) {
  Fixture f;
  ASSERT_TRUE(f.env.set("TERVIK_IPC_TOKEN", "secret-token-0123456789"));
  ASSERT_TRUE(f.env.set("TERVIK_CLIENT_KEY", kKeyHex));
  ASSERT_TRUE(f.env.set("TERVIK_DRAIN_TIMEOUT_MS", "2500"));
  const auto c = load_service_config_from_env(f.env);
  ASSERT_TRUE(c);
  const std::string text = fmt::format("{}", *c);
  EXPECT_EQ(text.find("secret-token"), std::string::npos);
  EXPECT_EQ(text.find(kKeyHex), std::string::npos);
  const std::string tf = (f.service_dir() / "tervik.token").string();
  EXPECT_EQ(debug_string(c->ipc),
            "IpcConfig { socket_path: \"/run/tervik/tervik.sock\", pipe_name: \"\\\\\\\\.\\\\pipe\\\\TervikIpc\", "
            "auth_token: \"[REDACTED]\", token_file: Some(\"" +
                tf + "\"), allowed_peer_uids: [], max_frame_len: 65536 }");
  EXPECT_TRUE(text.starts_with("ServiceConfig { ipc: IpcConfig { "));
  EXPECT_NE(text.find("drain_timeout: 2.5s, handshake_timeout: 1s, handshake_attempts: 3, default_relays: "
                      "[127.0.0.1:41100], control_plane_url: \"https://control.halvora.example\", "
                      "killswitch_poll_interval: 5s"),
            std::string::npos);
  EXPECT_NE(text.find("client_keypair: Some(Keypair { public: ["), std::string::npos);
  EXPECT_NE(text.find("private: \"[REDACTED]\" })"), std::string::npos);
}

TEST(ServiceConfig, PrintedKeypairShowsPublicBytesAsTwoHexDigits) {
  Fixture f;
  ASSERT_TRUE(f.env.set("TERVIK_CLIENT_KEY", kKeyHex));
  const auto c = load_service_config_from_env(f.env);
  ASSERT_TRUE(c);
  // The public half of that private key; "09" shows a byte below 0x10 keeps its leading zero.
  const std::string expected =
      "client_keypair: Some(Keypair { public: [85, 20, f0, 09, 89, 30, a7, 54, 74, 8b, 7d, dc, b4, 3e, f7, 5a, 0d, "
      "bf, 3a, 0d, 26, 38, 1a, f4, eb, a4, a9, 8e, aa, 9b, 4e, 6a], private: \"[REDACTED]\" }) }";
  EXPECT_TRUE(debug_string(*c).ends_with(expected)) << debug_string(*c);
}

TEST(ServiceConfig, DurationText) {
  EXPECT_EQ(duration_text(5s), "5s");
  EXPECT_EQ(duration_text(2500ms), "2.5s");
  EXPECT_EQ(duration_text(100ms), "100ms");
  EXPECT_EQ(duration_text(1500us), "1.5ms");
  EXPECT_EQ(duration_text(0ns), "0ns");
}

TEST(ServiceConfig, LoadFailureCarriesStartupContext) {
  Fixture f;
  ASSERT_TRUE(f.env.set("TERVIK_DRAIN_TIMEOUT_MS", "abc"));
  const auto c = load_service_config(f.env);
  ASSERT_FALSE(c);
  EXPECT_EQ(
      startup_report(c.error()),
      "Error: loading ServiceConfig\n\nCaused by:\n    configuration error: TERVIK_DRAIN_TIMEOUT_MS: invalid value "
      "\"abc\"\n");
}

TEST(ServiceDirs, FoldersTable) {
  struct Row {
    std::optional<std::string> program_data;
    std::optional<std::string> v2_var;
    std::optional<fs::path> base;
    fs::path service_dir;
    fs::path v2_dir;
  };
  const Row rows[] = {
      {"/data", std::nullopt, std::nullopt, "/data/Halvora", "/data/Halvora/v2"},
      {std::nullopt, std::nullopt, std::nullopt, "/var/lib/halvora", "/var/lib/halvora/v2"},
      {"\xFF", std::nullopt, std::nullopt, "/var/lib/halvora", "/var/lib/halvora/v2"},
      {"", std::nullopt, std::nullopt, "Halvora", "Halvora/v2"},
      {" /d ", std::nullopt, std::nullopt, " /d /Halvora", " /d /Halvora/v2"},
      {"/data", "  /cred ", fs::path("/base"), "/data/Halvora", "/cred"},
      {"/data", "   ", fs::path("/base"), "/data/Halvora", "/base/v2"},
      {"/data", std::nullopt, fs::path(""), "/data/Halvora", "v2"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.service_dir.string());
    MapEnvironment env;
    if (r.program_data) {
      ASSERT_TRUE(env.set("ProgramData", *r.program_data));
    }
    if (r.v2_var) {
      ASSERT_TRUE(env.set("TERVIK_V2_DATA_DIR", *r.v2_var));
    }
    EXPECT_EQ(resolve_service_dir(env), r.service_dir);
    EXPECT_EQ(resolve_v2_data_dir(env, r.base), r.v2_dir);
  }
}

TEST(ParseHexKey32, Table) {
  struct Row {
    std::string value;
    std::optional<std::string> error;
  };
  const Row rows[] = {
      {std::string(" ") + kKeyHex + "\r\n", std::nullopt},
      {"77076D0A7318A57D3C16C17251B26645DF4C2F87EBC0992AB177FBA51DB92C2A", std::nullopt},
      {"", "expected 64 hex characters, got 0"},
      {std::string(65, 'a'), "expected 64 hex characters, got 65"},
      {"x" + std::string(63, 'a'), "invalid hex character 'x'"},
      {std::string(62, 'a') + "\xC3\xA9", "invalid hex character '\xC3\xA9'"},
      {std::string(63, 'a') + "'", "invalid hex character '\\''"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    const auto key = parse_hex_key32(r.value);
    ASSERT_EQ(key.has_value(), !r.error.has_value());
    if (key) {
      EXPECT_EQ(to_hex(key->span()), kKeyHex);
    } else {
      EXPECT_EQ(key.error().message(), "invalid IPC request: " + *r.error);
    }
  }
}

}  // namespace
}  // namespace tervik::service
