// The page's update commands through the command table, against a release server on 127.0.0.1, with the
// client's exit recorded instead of taken.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "client/page_commands.hpp"
#include "client/update/release_server_test.hpp"
#include "client/update_commands.hpp"
#include "json/reader.hpp"
#include "testing/wait.hpp"

namespace tervik::client {
namespace {

namespace asio = boost::asio;

struct UpdateCommands : ::testing::Test {
  UpdateCommands() : ctx(env, blocking, nullptr) {
    ctx.updater =
        std::make_shared<update::Updater>(rig.config(), blocking, std::make_shared<update::UnsignedInstallerTrust>());
    ctx.app_exit.sleep = [this](std::chrono::milliseconds wait) -> asio::awaitable<void> {
      events.push_back("sleep " + std::to_string(wait.count()));
      co_return;
    };
    ctx.app_exit.exit = [this](int status) { events.push_back("exit " + std::to_string(status)); };
  }
  CommandAnswer run(const std::string& name, const std::string& args) {
    auto doc = json::parse_json(args);
    asio::io_context io;
    std::optional<CommandAnswer> out;
    asio::co_spawn(io, run_page_command(ctx, name, CommandPayload{&*doc}), [&](std::exception_ptr e, CommandAnswer a) {
      if (e) std::rethrow_exception(e);
      events.push_back("answer");
      out.emplace(std::move(a));
    });
    io.run();
    return std::move(*out);
  }

  update::ReleaseServerForTest rig;
  MapEnvironment env;
  BlockingExecutor blocking{2};
  ClientContext ctx;
  std::vector<std::string> events;
};

TEST_F(UpdateCommands, InstallAnswersThenExitsAfterTheDelay) {
  rig.serve({});
  const std::string args = R"({"manifestUrl":")" + rig.manifest_url() + "\"}";
  const auto answer = run("install_app_update", args);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "\"Atualização v3.0.2 verificada (SHA-256 OK). Instalando agora\u2026\"");
  // The exit waits 400 ms on the runtime's timer (here recorded, not waited), then asks for status 0.
  std::erase(events, "answer");
  EXPECT_EQ(events, (std::vector<std::string>{"sleep 400", "exit 0"}));
  rig.release_installer();
  EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(rig.dir.path() / "restarted"); }));
}

TEST_F(UpdateCommands, CheckAnswersTheRecordAndAFailedInstallKeepsTheClient) {
  update::ReleaseForTest current;
  current.version = "3.0.1";
  current.extra = R"(,"notes":"same")";
  rig.serve(current);
  const std::string args = R"({"manifestUrl":")" + rig.manifest_url() + "\"}";
  const auto info = run("check_app_update", args);
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(info->starts_with(R"({"current_version":"3.0.1","latest_version":"3.0.1","update_available":false,)"))
      << *info;
  EXPECT_TRUE(info->ends_with(R"("size_bytes":null,"released_at":null,"notes":"same"})")) << *info;

  EXPECT_EQ(run("install_app_update", args).error(), "Você já está na versão mais recente (v3.0.1)");
  EXPECT_EQ(run("check_app_update", R"({"manifestUrl":7})").error().substr(0, 29), "invalid args `manifestUrl` fo");
  EXPECT_EQ(events, (std::vector<std::string>{"answer", "answer", "answer"}));  // no exit was asked
}

TEST_F(UpdateCommands, WithoutAnUpdaterBothCommandsSaySo) {
  ctx.updater.reset();
  for (const char* name : {"check_app_update", "install_app_update"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run(name, "{}").error(), "Atualizações não estão disponíveis nesta versão para Linux");
  }
}

}  // namespace
}  // namespace tervik::client
