#include "client/update/version.hpp"

#include <gtest/gtest.h>

namespace tervik::update {
namespace {

TEST(CompareVersions, OrdersSemanticVersionsAndFallsBackToDigitRuns) {
  struct Case {
    const char* current;
    const char* candidate;
    bool newer;
  };
  const Case cases[] = {
      {"3.0.1", "v3.0.2", true},
      {"3.0.1", "vv3.0.2", true},  // every leading lower-case v goes
      {" 3.0.1 ", "3.0.1", false},
      {"3.0.1", "3.0.1-beta", false},
      {"3.0.1-beta", "3.0.1", true},
      {"3.0.1-alpha", "3.0.1-beta", true},
      {"3.0.1-alpha.2", "3.0.1-alpha.10", true},     // numeric identifiers by value
      {"3.0.1-alpha.10", "3.0.1-alpha.beta", true},  // numeric before alphanumeric
      {"3.0.1-alpha", "3.0.1-alpha.1", true},        // a prefix orders first
      {"3.0.1", "3.0.1+build.1", true},              // build metadata takes part
      {"3.0.1+build.9", "3.0.1+build.10", true},
      {"3.0.1+10", "3.0.1+9", false},
      {"3.0.1+z", "3.0.1+1", false},
      {"3.0.9", "3.0.10", true},
      {"3.0.9", "3.1", true},     // fallback: 3,1,0 after 3,0,9
      {"3.0.1", "V3.0.2", true},  // capital V stays, so the fallback decides
      {"3.0.1", "V3.0.1", false},
      {"3.0.1", "03.0.2", true},                    // a leading zero is not SemVer
      {"3.0.1", "release 3 build", false},          // 3,0,0
      {"3.0.1", "3.0.1.5", false},                  // only three runs count
      {"0.0.0", "99999999999999999999.0.1", true},  // an overflowing run counts 0: 0,0,1
      {"3.0.1", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " -> " + c.candidate);
    EXPECT_EQ(compare_versions(c.current, c.candidate), c.newer);
  }
}

}  // namespace
}  // namespace tervik::update
