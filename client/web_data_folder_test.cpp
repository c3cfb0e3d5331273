// The choice of the window's web data folder: the given folder, the per-user data folder, the temporary
// folder, and what happens when a candidate cannot be written (even root cannot make a folder below a file).
#include "client/web_data_folder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace tervik::client {
namespace {

namespace fs = std::filesystem;

class WebDataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/tvk-wdf-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    std::ofstream(dir / "file") << "x";
    fs::create_directory(dir / "tmp");
    if (const char* t = std::getenv("TMPDIR")) saved_tmpdir = t;
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
  }
  void TearDown() override {
    if (saved_tmpdir) {
      ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(dir);
  }
  [[nodiscard]] std::string under(const std::string& rel) const { return (dir / rel).string(); }
  fs::path dir;
  std::optional<std::string> saved_tmpdir;
};

TEST_F(WebDataFolderTest, FirstWritableCandidateWins) {
  const std::string blocked = "file/below";  // a folder below a regular file can never be created
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;  // values relative to the test folder
    std::optional<std::string> want;          // relative to the test folder
  };
  const Case cases[] = {
      {"given folder", {{"TERVIK_UI_DATA_FOLDER", "given"}, {"XDG_DATA_HOME", "xdg"}}, "given"},
      {"given unusable, XDG", {{"TERVIK_UI_DATA_FOLDER", blocked}, {"XDG_DATA_HOME", "xdg"}},
       "xdg/com.halvora.ui"},
      {"XDG wins over HOME", {{"XDG_DATA_HOME", "xdg"}, {"HOME", "home"}}, "xdg/com.halvora.ui"},
      {"HOME when XDG unset", {{"HOME", "home"}}, "home/.local/share/com.halvora.ui"},
      {"XDG unusable, HOME not tried", {{"XDG_DATA_HOME", blocked}, {"HOME", "home"}}, "tmp/com.halvora.ui"},
      {"nothing set", {}, "tmp/com.halvora.ui"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapEnvironment env;
    for (const auto& [k, v] : c.vars) ASSERT_TRUE(env.set(k, under(v)));
    const auto got = choose_web_data_folder(env);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, dir / *c.want);
    EXPECT_TRUE(fs::is_directory(*got));
    for (const auto& entry : fs::directory_iterator(*got)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".tervik-write-probe-")) << entry.path();
    }
  }
}

TEST_F(WebDataFolderTest, NoneWhenEveryCandidateIsUnwritable) {
  ::setenv("TMPDIR", under("file/tmp").c_str(), 1);
  MapEnvironment env;
  ASSERT_TRUE(env.set("TERVIK_UI_DATA_FOLDER", under("file/a")));
  ASSERT_TRUE(env.set("XDG_DATA_HOME", under("file/b")));
  EXPECT_EQ(choose_web_data_folder(env), std::nullopt);
}

TEST_F(WebDataFolderTest, ProbeLeavesNoFileBehind) {
  const fs::path folder = dir / "a" / "b";
  EXPECT_TRUE(probe_writable_folder(folder));
  EXPECT_TRUE(probe_writable_folder(folder));  // the second probe gets a fresh name
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_FALSE(probe_writable_folder(dir / "file"));
}

}  // namespace
}  // namespace tervik::client
