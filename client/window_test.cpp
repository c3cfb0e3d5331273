// tervik-ui's window and tray under a virtual X server: the page is drawn, a close hides the window and
// leaves the program running, and "Sair" ends it with status 0. Skipped when the build has no window or the
// machine has no Xvfb / ImageMagick.
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "testing/program_run.hpp"
#include "testing/wait.hpp"

namespace tervik::client {
namespace {

namespace fs = std::filesystem;
using tervik::testing::ProgramRun;

std::optional<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  return std::nullopt;
}

fs::path make_dir(const fs::path& parent, const std::string& name) {
  fs::create_directories(parent / name);
  return parent / name;
}

// A program started with the display and waited for; its standard output.
std::optional<std::string> run_to_end(const std::string& program, const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& env, const fs::path& dir) {
  ProgramRun run(program, args, env, dir.string());
  if (run.wait() != 0) return std::nullopt;
  return run.stdout_text();
}

TEST(UiWindow, PageDrawnCloseHidesAndSairExitsZero) {
  if (!TERVIK_UI_HAS_WINDOW) GTEST_SKIP() << "tervik-ui was built without its window";
  const auto xvfb = find_on_path("Xvfb");
  const auto import = find_on_path("import");
  const auto convert = find_on_path("convert");
  if (!xvfb || !import || !convert) GTEST_SKIP() << "needs Xvfb and ImageMagick (import, convert)";

  std::string tmpl = "/tmp/tvk-win-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;

  // -displayfd picks a free display and tells us its number once the server accepts clients.
  ProgramRun x(*xvfb, {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {},
               make_dir(dir, "xvfb").string());
  ASSERT_TRUE(x.wait_for_stdout("\n")) << x.stderr_text();
  std::string display = x.stdout_text();
  while (!display.empty() && display.back() == '\n') display.pop_back();
  display = ":" + display;

  std::map<std::string, std::string> env{{"DISPLAY", display},
                                         {"HOME", make_dir(dir, "home").string()},
                                         {"TERVIK_UI_DATA_FOLDER", (dir / "web").string()},
                                         {"TERVIK_UI_TEST_HOOKS", "1"},
                                         {"TERVIK_IPC_SOCKET", (dir / "no-service.sock").string()},
                                         {"TERVIK_UI_SERVICE_START", "true"}};
  if (const char* path = std::getenv("PATH")) env.emplace("PATH", path);
  // GTK and WebKit keep process-long caches that the leak checker would report at exit.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";

  ProgramRun ui(TERVIK_UI_PATH, {}, env, make_dir(dir, "ui").string());
  ASSERT_TRUE(ui.wait_for_stdout("window shown", std::chrono::seconds(60))) << ui.stderr_text();
  const std::map<std::string, std::string> xenv{{"DISPLAY", display}};
  {
    // From its first frame the window is in the page's background, never the toolkit's light grey (#F6F5F4),
    // also while the page is still loading.
    const fs::path early = make_dir(dir, "early");
    ASSERT_TRUE(run_to_end(*import, {"-window", "root", (early / "screen.png").string()}, xenv, early));
    const auto h = run_to_end(
        *convert, {(early / "screen.png").string(), "-crop", "1100x680+0+0", "-format", "%c", "histogram:info:-"}, xenv,
        make_dir(early, "c"));
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->find("#F6F5F4"), std::string::npos) << *h;
  }
  ASSERT_TRUE(ui.wait_for_stdout("page loaded", std::chrono::seconds(60))) << ui.stderr_text();
  EXPECT_TRUE(fs::is_directory(dir / "web"));

  // The page's own colours on screen: its background and its heading.
  int shot = 0;
  std::string histogram;
  const bool drawn = tervik::testing::eventually(
      [&] {
        const fs::path shot_dir = make_dir(dir, "shot" + std::to_string(shot++));
        const std::string png = (shot_dir / "screen.png").string();
        if (!run_to_end(*import, {"-window", "root", png}, xenv, shot_dir)) return false;
        auto h = run_to_end(*convert, {png, "-format", "%c", "histogram:info:-"}, xenv, make_dir(shot_dir, "c"));
        if (!h) return false;
        histogram = *h;
        return histogram.find("#080D19") != std::string::npos && histogram.find("#22D3EE") != std::string::npos;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(drawn) << histogram;

  // The window carries the application icon: 32 x 32, opaque, the dark square and the cyan arrow (ARGB).
  if (const auto xwininfo = find_on_path("xwininfo"), xprop = find_on_path("xprop"); xwininfo && xprop) {
    const auto tree = run_to_end(*xwininfo, {"-root", "-tree"}, xenv, make_dir(dir, "tree"));
    ASSERT_TRUE(tree.has_value());
    // The main window, by its title and size (the tray's own small window has the same title).
    const auto named = tree->find(fmt::format("\"Halvora\": (\"tervik-ui\" \"Tervik-ui\")  {}x{}", 1100, 680));
    ASSERT_NE(named, std::string::npos) << *tree;
    const auto id_at = tree->rfind("0x", named);
    ASSERT_NE(id_at, std::string::npos);
    const std::string id = tree->substr(id_at, tree->find(' ', id_at) - id_at);
    const auto icon = run_to_end(*xprop, {"-id", id, "-f", "_NET_WM_ICON", "32c", " = $0+", "_NET_WM_ICON"}, xenv,
                                 make_dir(dir, "icon"));
    ASSERT_TRUE(icon.has_value());
    EXPECT_TRUE(icon->starts_with("_NET_WM_ICON(CARDINAL) = 32, 32, ")) << icon->substr(0, 200);
    EXPECT_NE(icon->find(std::to_string(0xFF080D19u)), std::string::npos) << icon->substr(0, 200);
    EXPECT_NE(icon->find(std::to_string(0xFF22D3EEu)), std::string::npos) << icon->substr(0, 200);
  }

  ui.signal(SIGUSR2);  // the window's close request, as its close button sends it
  ASSERT_TRUE(ui.wait_for_stdout("window hidden")) << ui.stdout_text();
  EXPECT_EQ(ui.wait(std::chrono::milliseconds(0)), std::nullopt) << "a close must not end the program";

  ui.signal(SIGUSR1);  // picks "Sair" in the tray menu
  EXPECT_EQ(ui.wait(), 0) << ui.stderr_text();
  x.signal(SIGTERM);
  (void)x.wait();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tervik::client
