// The choice of the window's web data folder: the given folder, the per-user data folder, the desktop user's
// folder when started through pkexec or sudo, the temporary folder, and what happens when a candidate cannot be
// written (even root cannot make a folder below a file).
#include "client/web_data_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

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
  // This process runs as uid 0 ("root", home dir/root); uid 1000 is the desktop's user "ana" (home dir/ana).
  [[nodiscard]] AccountSource accounts() const {
    AccountSource a;
    a.effective_uid = 0;
    a.by_uid = [d = dir, names = names](uid_t uid) -> std::optional<Account> {
      const auto it = names.find(uid);
      if (it == names.end()) return std::nullopt;
      return Account{it->second, d / it->second, uid, static_cast<gid_t>(uid)};
    };
    return a;
  }
  std::map<uid_t, std::string> names{{0, "root"}, {1000, "ana"}};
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
      {"given unusable, XDG", {{"TERVIK_UI_DATA_FOLDER", blocked}, {"XDG_DATA_HOME", "xdg"}}, "xdg/com.halvora.ui"},
      {"XDG wins over HOME", {{"XDG_DATA_HOME", "xdg"}, {"HOME", "home"}}, "xdg/com.halvora.ui"},
      {"HOME when XDG unset", {{"HOME", "home"}}, "home/.local/share/com.halvora.ui"},
      {"XDG unusable, HOME not tried",
       {{"XDG_DATA_HOME", blocked}, {"HOME", "home"}},
       "root/.local/share/com.halvora.ui"},
      {"nothing set", {}, "root/.local/share/com.halvora.ui"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapEnvironment env;
    for (const auto& [k, v] : c.vars) ASSERT_TRUE(env.set(k, under(v)));
    const auto got = choose_web_data_folder(env, accounts());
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
  names[0] = "file";  // the effective account's home is a regular file
  EXPECT_EQ(choose_web_data_folder(env, accounts()), std::nullopt);
}

// Started through pkexec or sudo: the desktop user's own folder comes first, then the shared ones, then the
// process's own fallbacks, each folder once.
TEST_F(WebDataFolderTest, AnotherAccountsCandidatesComeInOrderWithoutRepeats) {
  const auto folders = [&](const MapEnvironment& env) {
    std::vector<std::string> out;
    for (const auto& c : data_folder_candidates(env, accounts())) out.push_back(c.folder.string());
    return out;
  };
  const std::string id = "com.halvora.ui";
  MapEnvironment env{{"SUDO_UID", "1000"},
                     {"PUBLIC", under("pub")},
                     {"ProgramData", under("pub")},  // the same base as PUBLIC: listed once
                     {"TERVIK_UI_DATA_FOLDER", under("given")},
                     {"XDG_DATA_HOME", under("xdg")}};
  EXPECT_EQ(folders(env), (std::vector<std::string>{under("ana/.local/share/" + id), under("pub/Halvora/" + id),
                                                    under("root/.local/share/" + id), under("tmp/" + id)}));
  const auto first = data_folder_candidates(env, accounts()).front();
  ASSERT_TRUE(first.owner.has_value());
  EXPECT_EQ(first.owner->uid, 1000u);

  struct Case {
    const char* why;
    std::map<std::string, std::string> vars;
    bool another;  // the list starts with ana's folder
  };
  const Case cases[] = {
      {"pkexec", {{"PKEXEC_UID", "1000"}}, true},
      {"pkexec wins over sudo", {{"PKEXEC_UID", "0"}, {"SUDO_UID", "1000"}}, false},
      {"the same account", {{"SUDO_UID", "0"}}, false},
      {"an unknown account", {{"SUDO_UID", "4242"}}, false},
      {"not a number", {{"SUDO_UID", "ana"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    MapEnvironment e;
    for (const auto& [k, v] : c.vars) ASSERT_TRUE(e.set(k, v));
    EXPECT_EQ(folders(e).front() == under("ana/.local/share/" + id), c.another);
  }
  for (const char* name : {"..", ".", " ", "a:b", "a\\b"}) {
    SCOPED_TRACE(name);
    names[1000] = name;
    for (const auto& f : folders(MapEnvironment{{"SUDO_UID", "1000"}})) EXPECT_EQ(f.find("/ana"), std::string::npos);
    EXPECT_EQ(folders(MapEnvironment{{"SUDO_UID", "1000"}}).front(), under("root/.local/share/" + id));
  }
}

TEST_F(WebDataFolderTest, AnotherAccountsFolderIsTakenOnlyWhereTheirDataFolderExists) {
  MapEnvironment env{{"SUDO_UID", "1000"}, {"ProgramData", under("shared")}};
  // ana has no ~/.local/share: nothing is created below her home, the shared folder is next.
  fs::create_directories(dir / "ana");
  EXPECT_EQ(choose_web_data_folder(env, accounts()), dir / "shared/Halvora/com.halvora.ui");
  EXPECT_FALSE(fs::exists(dir / "ana/.local"));

  fs::create_directories(dir / "ana/.local/share");
  const fs::path own = dir / "ana/.local/share/com.halvora.ui";
  EXPECT_EQ(choose_web_data_folder(env, accounts()), own);
  EXPECT_TRUE(fs::is_directory(own / "data"));
  if (::geteuid() == 0) {
    // Made by root in ana's home, the folders are hers, so her own next start can use them.
    for (const fs::path& p : {own, own / "data"}) {
      struct stat st {};
      ASSERT_EQ(::lstat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 1000u) << p;
    }
  }
  // A link in her folder is never followed as another account.
  fs::remove_all(own);
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", own);
  EXPECT_EQ(choose_web_data_folder(env, accounts()), dir / "shared/Halvora/com.halvora.ui");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST_F(WebDataFolderTest, UsableMeansTheFolderAndItsProfileFoldersTakeFiles) {
  EXPECT_TRUE(is_usable_data_folder(dir / "fresh"));
  EXPECT_TRUE(fs::is_directory(dir / "fresh/data"));
  EXPECT_FALSE(fs::exists(dir / "fresh/cache")) << "a missing cache folder is not created";
  fs::create_directories(dir / "blocked");
  std::ofstream(dir / "blocked/data") << "x";
  EXPECT_FALSE(is_usable_data_folder(dir / "blocked")) << "the data folder is a file";
  fs::create_directories(dir / "cached");
  std::ofstream(dir / "cached/cache") << "x";
  EXPECT_FALSE(is_usable_data_folder(dir / "cached")) << "the cache folder exists and is a file";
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
