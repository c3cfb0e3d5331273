#include "common/settings_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tervik {
namespace {

struct Probe {
  std::vector<std::string> seen;  // "NAME=value" in the order the rows ran
};
using Row = SettingRow<Probe, std::string>;

std::expected<void, std::string> record(Probe& p, std::string_view value, std::string_view name) {
  if (value == "bad") return std::unexpected(std::string(name) + ": bad");
  p.seen.push_back(std::string(name) + "=" + std::string(value));
  return {};
}

constexpr Row kRows[] = {
    {"B_SET", VarRule::Set, record},
    {"A_UNICODE", VarRule::Unicode, record},
    {"C_SET", VarRule::Set, record},
};

TEST(SettingsTable, RowsRunInTableOrderUnderTheirRule) {
  struct Case {
    const char* why;
    MapEnvironment env;
    std::vector<std::string> seen;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"table order, not name order", {{"A_UNICODE", "a"}, {"B_SET", " b "}}, {"B_SET= b ", "A_UNICODE=a"}, {}},
      {"blank counts only under the Unicode rule", {{"A_UNICODE", " "}, {"B_SET", " "}}, {"A_UNICODE= "}, {}},
      {"not UTF-8 never counts", {{"A_UNICODE", "\xFF"}, {"C_SET", "c\xFF"}}, {}, {}},
      {"the first error ends the reading",
       {{"B_SET", "b"}, {"A_UNICODE", "bad"}, {"C_SET", "bad"}},
       {"B_SET=b"},
       "A_UNICODE: bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Probe p;
    const auto read = read_settings<Probe, std::string>(c.env, kRows, p);
    EXPECT_EQ(p.seen, c.seen);
    ASSERT_EQ(read.has_value(), !c.error.has_value());
    if (!read) {
      EXPECT_EQ(read.error(), *c.error);
    }
  }
}

}  // namespace
}  // namespace tervik
