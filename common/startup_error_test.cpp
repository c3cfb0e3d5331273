#include "common/startup_error.hpp"

#include <gtest/gtest.h>

namespace tervik {
namespace {

TEST(StartupError, RendersChainOfContexts) {
  struct Row {
    std::vector<std::string> chain;  // innermost first, each later one wraps the previous
    const char* report;
  };
  const Row rows[] = {
      {{"I/O error: Address already in use"}, "Error: I/O error: Address already in use\n"},
      {{"configuration error: IPC auth token is empty", "binding IPC endpoint"},
       "Error: binding IPC endpoint\n\nCaused by:\n    configuration error: IPC auth token is empty\n"},
      {{"root cause", "middle", "outer"}, "Error: outer\n\nCaused by:\n    0: middle\n    1: root cause\n"},
      {{"line one\nline two", "outer"}, "Error: outer\n\nCaused by:\n    line one\n    line two\n"},
      {{"c\nd", "b", "a"}, "Error: a\n\nCaused by:\n    0: b\n    1: c\n       d\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.report);
    StartupError e(r.chain.front());
    for (std::size_t i = 1; i < r.chain.size(); ++i) e = std::move(e).context(r.chain[i]);
    EXPECT_EQ(startup_report(e), r.report);
    EXPECT_EQ(e.text(), r.chain.back());
  }
}

TEST(StartupError, ContextOnConstKeepsOriginal) {
  const StartupError inner("cause");
  const StartupError outer = inner.context("outer");
  EXPECT_EQ(inner.chain().size(), 1u);
  EXPECT_EQ(outer.chain(), (std::vector<std::string>{"outer", "cause"}));
}

}  // namespace
}  // namespace tervik
