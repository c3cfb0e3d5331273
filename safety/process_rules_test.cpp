#include "safety/process_rules.hpp"

#include "catalog/compiled_profiles.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tervik::safety {
namespace {

using Strings = std::vector<std::string>;

// The rules of the compiled cs2 profile.
ProcessRuleSet cs2_rules() {
  const auto profiles = catalog::compiled_game_profiles();
  return build_process_rules(profiles.front());
}

TEST(ProcessRules, CompiledProfile) {
  EXPECT_EQ(cs2_rules(),
            (ProcessRuleSet{"cs2",
                            {"cs2", "cs2.exe"},
                            {"steamapps/common/counter-strike global offensive/game/bin/win64/cs2.exe",
                             "steamapps/common/counter-strike global offensive/game/bin/linuxsteamrt64/cs2"}}));
}

TEST(ProcessRules, BuildNormalisesTheRuleSideOnce) {
  const Strings exes{"  CS2.EXE\t", " ", "", "\xE3\x80\x80Game\xC2\xA0", "cs2.exe"};
  const Strings origins{" \\Steamapps\\Common\\Counter-Strike Global Offensive\\game\\bin\\win64\\CS2.EXE ", "///",
                        "  ", "//a/b/", "\xC3\x89tude/X"};
  const auto r = build_process_rules(" Mixed Id ", exes, origins);
  EXPECT_EQ(r.id, " Mixed Id ");  // unchanged
  EXPECT_EQ(r.executables, (Strings{"cs2.exe", "game", "cs2.exe"}));
  EXPECT_EQ(r.origins, (Strings{"steamapps/common/counter-strike global offensive/game/bin/win64/cs2.exe", "a/b/",
                                "\xC3\x89tude/x"}));
}

TEST(ProcessRules, NameTest) {
  const auto cs2 = cs2_rules();
  const Strings long_exe{"abcdefghijklmnopq.exe", "abcdefghijklmno", "short"};
  const Strings any_origin{"x/y"};
  const auto longs = build_process_rules("g", long_exe, any_origin);
  struct Case {
    const ProcessRuleSet* rules;
    std::string name;
    bool match;
    const char* why;
  } cases[] = {
      {&cs2, "cs2.exe", true, "exact"},
      {&cs2, " CS2.EXE \n", true, "any ASCII case, white space around"},
      {&cs2, "cs2", true, "second executable"},
      {&cs2, "cs2.ex", false, "prefix of a short executable"},
      {&cs2, "   ", false, "empty after trimming"},
      {&longs, "abcdefghijklmno", true, "15 bytes equal to an executable of 15 bytes"},
      {&longs, "ABCDEFGHIJKLMNO", true, "15 bytes, folded"},
      {&longs, "abcdefghijklmnx", false, "15 bytes that start no executable"},
      {&longs, "abcdefghijklmnop", false, "16 bytes compare exactly"},
      {&longs, "short", true, "short exact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(rules_match_process_name(*c.rules, c.name), c.match);
  }
  // A 15-byte name never matches an executable shorter than 15 bytes, whatever it starts with.
  const Strings shorter{"cs2.exe"};
  EXPECT_FALSE(rules_match_process_name(build_process_rules("g", shorter, any_origin), "cs2.exe12345678"));
}

TEST(ProcessRules, PathTest) {
  const auto cs2 = cs2_rules();
  struct Case {
    std::string path;
    bool match;
    const char* why;
  } cases[] = {
      {"C:\\Program Files (x86)\\Steam\\steamapps\\common\\Counter-Strike Global Offensive\\game\\bin\\win64\\cs2.exe",
       true, "any drive, backslashes, any case"},
      {"D:/Lib/STEAMAPPS/common/counter-strike global offensive/game/bin/win64/CS2.EXE", true, "other library"},
      {"/home/u/.steam/steamapps/common/counter-strike global offensive/game/bin/linuxsteamrt64/cs2", true, "linux"},
      {"C:\\steamapps\\common\\Other Game\\game\\bin\\win64\\cs2.exe", false, "another game folder"},
      {"steamapps/common/counter-strike global offensive/game/bin/win64/cs2.exe", false, "equal to the origin"},
      {"/xsteamapps/common/counter-strike global offensive/game/bin/win64/cs2.exe", false, "origin after a letter"},
      {"/s/steamapps/common/counter-strike global offensive/game/bin/win64/cs2.exe.bak", false, "file name exact"},
      {"/s/steamapps/common/counter-strike global offensive/game/bin/win64/", false, "empty file name"},
      {" /s/steamapps/common/counter-strike global offensive/game/bin/linuxsteamrt64/cs2", true, "path not trimmed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(rules_match_process_path(cs2, c.path), c.match);
  }
}

TEST(ProcessRules, EmptyListsMatchNothing) {
  const Strings none;
  const Strings blank{" ", "\t"};
  const Strings exes{"cs2"};
  const Strings slashes{"//", "\\"};
  const Strings origin{"bin/cs2"};
  for (const auto& r : {build_process_rules("a", none, origin), build_process_rules("b", blank, origin),
                        build_process_rules("c", exes, none), build_process_rules("d", exes, slashes)}) {
    SCOPED_TRACE(r.id);
    EXPECT_FALSE(rules_match_process_name(r, "cs2"));
    EXPECT_FALSE(rules_match_process_path(r, "/x/bin/cs2"));
  }
}

TEST(ProcessRules, NormalisePathKeepsLength) {
  EXPECT_EQ(normalise_process_path("C:\\Ab\\\xC3\x89X"), "c:/ab/\xC3\x89x");
  EXPECT_EQ(image_file_name("a\\b/c.exe"), "c.exe");
  EXPECT_EQ(image_file_name("plain"), "plain");
  EXPECT_EQ(image_file_name("dir/"), "");
}

TEST(ProcessRules, SplitCommandLine) {
  struct Case {
    std::string line;
    Strings args;
    const char* why;
  } cases[] = {
      {R"(game.exe "a b" c)", {"game.exe", "a b", "c"}, "quoted argument with a space"},
      {R"(a\\"b c" d)", {R"(a\b c)", "d"}, "two backslashes then a quote: one backslash, quoted stretch"},
      {R"(a\"b c)", {R"(a"b)", "c"}, "one backslash before a quote: literal quote"},
      {R"(a "" b)", {"a", "", "b"}, "empty pair of quotes"},
      {R"(C:\dir\game.exe x)", {R"(C:\dir\game.exe)", "x"}, "backslashes not before a quote stay"},
      {"  a   b  ", {"a", "b"}, "runs of white space separate once"},
      {R"("a""b")", {"ab"}, "two quotes inside quotes"},
      {R"(a\\\"b)", {R"(a\"b)"}, "three backslashes then a quote"},
      {R"(trail\\)", {R"(trail\\)"}, "pending backslashes at the end"},
      {"", {}, "empty"},
      {"a\xE3\x80\x80"
       "b",
       {"a", "b"},
       "Unicode white space separates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(split_command_line(c.line), c.args);
  }
}

TEST(ProcessRules, DedicatedSwitch) {
  struct Case {
    std::string line;
    bool dedicated;
  } cases[] = {
      {"cs2 -dedicated +map de_dust2", true},
      {"cs2 -DEDICATED", true},
      {"cs2 \" -dedicated \"", true},
      {"cs2 -dedicated=1", false},
      {"cs2 +dedicated", false},
      {"cs2 dedicated", false},
      {"cs2 -console", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(has_dedicated_switch(split_command_line(c.line)), c.dedicated);
  }
}

}  // namespace
}  // namespace tervik::safety
