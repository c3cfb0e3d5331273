#include "common/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <fstream>

#include "common/temp_dir_for_test.hpp"

namespace tervik {
namespace {
namespace fs = std::filesystem;

ByteSpan as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(AtomicFile, TemporarySiblingReplacesExtension) {
  EXPECT_EQ(temporary_sibling("/d/ca.pem"), fs::path("/d/ca.tmp"));
  EXPECT_EQ(temporary_sibling("/d/name"), fs::path("/d/name.tmp"));
  EXPECT_EQ(temporary_sibling("/d/a.b.c"), fs::path("/d/a.b.tmp"));
  EXPECT_EQ(temporary_sibling("/d/ca.key"), temporary_sibling("/d/ca.pem"));
}

TEST(AtomicFile, CreatesFolderChainReplacesTargetAndRemovesStaleSibling) {
  TempDirForTest dir;
  const fs::path target = dir / "a/b/ca.pem";
  ASSERT_TRUE(write_file_atomically(target, as_bytes("first")));
  EXPECT_EQ(slurp(target), "first");

  std::ofstream(temporary_sibling(target)) << "left by an interrupted write";
  ASSERT_TRUE(write_file_atomically(target, as_bytes("second"), 0600));
  EXPECT_EQ(slurp(target), "second");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(temporary_sibling(target)));
}

// Makes writes beyond `limit` bytes fail with EFBIG instead of raising SIGXFSZ, so that a failure in
// the middle of a write can be produced even when the tests run as root.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST(AtomicFile, FailuresLeaveNothingHalfWritten) {
  TempDirForTest dir;
  const fs::path target = dir / "ca.pem";
  ASSERT_TRUE(write_file_atomically(target, as_bytes("old")));
  {
    FileSizeLimit limit(4);
    const auto r = write_file_atomically(target, as_bytes("new content"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::file_too_large);
  }
  EXPECT_EQ(slurp(target), "old");
  EXPECT_FALSE(fs::exists(temporary_sibling(target)));

  // A target the rename cannot replace: the temporary is cleaned up, the folder stays.
  const fs::path folder_target = dir / "busy.pem";
  fs::create_directories(folder_target / "inside");
  ASSERT_FALSE(write_file_atomically(folder_target, as_bytes("x")));
  EXPECT_TRUE(fs::is_directory(folder_target / "inside"));
  EXPECT_FALSE(fs::exists(temporary_sibling(folder_target)));

  const fs::path token = dir / "tervik.token";
  ASSERT_TRUE(rewrite_file(token, as_bytes("previous"), 0640));
  {
    FileSizeLimit limit(4);
    ASSERT_FALSE(rewrite_file(token, as_bytes("0123456789"), 0640));
  }
  EXPECT_EQ(slurp(token), "");

  const fs::path key = dir / "client.key";
  {
    FileSizeLimit limit(4);
    ASSERT_FALSE(create_new_file(key, as_bytes("0123456789"), 0600));
  }
  EXPECT_FALSE(fs::exists(key));
}

TEST(AtomicFile, WriteThroughNamedTemporaryNeverFollowsLinks) {
  TempDirForTest dir;
  const fs::path outside = dir / "outside.txt";
  std::ofstream(outside) << "keep";
  struct Case {
    const char* why;
    void (*prepare)(const fs::path& target, const fs::path& tmp, const fs::path& outside);
  };
  const Case cases[] = {
      {"new file", [](const fs::path&, const fs::path&, const fs::path&) {}},
      {"stale temporary", [](const fs::path&, const fs::path& tmp, const fs::path&) { std::ofstream(tmp) << "stale"; }},
      {"target is a link", [](const fs::path& t, const fs::path&, const fs::path& o) { fs::create_symlink(o, t); }},
      {"temporary is a link",
       [](const fs::path&, const fs::path& tmp, const fs::path& o) { fs::create_symlink(o, tmp); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path target = dir / ("p" + std::to_string(++n) + "-prefs.json");
    const fs::path tmp = dir / ("p" + std::to_string(n) + "-prefs.json.tmp");
    c.prepare(target, tmp, outside);
    ASSERT_TRUE(write_file_through(target, tmp, as_bytes("{\"a\":1}"), 0640));
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(slurp(target), "{\"a\":1}");
    EXPECT_EQ(mode_of(target), 0640u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    EXPECT_EQ(slurp(outside), "keep");
  }
}

// In-place writes and reads of the service's own files refuse a link at the path: the file it points at is
// neither read, truncated nor re-moded.
TEST(AtomicFile, InPlaceWritesAndRefusingReadsNeverFollowALink) {
  TempDirForTest dir;
  const fs::path outside = dir / "outside.txt";
  std::ofstream(outside) << "keep";
  ASSERT_EQ(::chmod(outside.c_str(), 0604), 0);
  const fs::path link = dir / "tervik.token";
  fs::create_symlink(outside, link);

  const auto rewritten = rewrite_file(link, as_bytes("0123456789abcdef"), 0640);
  ASSERT_FALSE(rewritten);
  EXPECT_TRUE(is_link_refused(rewritten.error()));
  EXPECT_EQ(file_error_text(rewritten.error(), link), link.string() + " is a symbolic link; not followed");
  const auto created = create_new_file(link, as_bytes("x"), 0600);
  ASSERT_FALSE(created);
  const auto refused = read_file_text(link, Links::Refuse);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_link_refused(refused.error()));
  EXPECT_EQ(read_file_text(link).value_or(""), "keep");  // what follows links still may

  EXPECT_EQ(slurp(outside), "keep");
  EXPECT_EQ(mode_of(outside), 0604u);
}

TEST(AtomicFile, WriteThroughFailuresKeepTheTargetAndDropTheTemporary) {
  TempDirForTest dir;
  const fs::path target = dir / "cs2-prefs.json";
  const fs::path tmp = dir / "cs2-prefs.json.tmp";
  ASSERT_TRUE(write_file_through(target, tmp, as_bytes("old")));
  {
    FileSizeLimit limit(4);  // the temporary cannot be written: nothing else is tried
    const auto r = write_file_through(target, tmp, as_bytes("new content"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::file_too_large);
  }
  EXPECT_EQ(slurp(target), "old");
  EXPECT_FALSE(fs::exists(tmp));

  // A folder where the target should be: neither the rename nor the direct write can replace it.
  const fs::path folder_target = dir / "busy.json";
  fs::create_directories(folder_target / "inside");
  ASSERT_FALSE(write_file_through(folder_target, dir / "busy.json.tmp", as_bytes("x")));
  EXPECT_TRUE(fs::is_directory(folder_target / "inside"));
  EXPECT_FALSE(fs::exists(dir / "busy.json.tmp"));

  // A folder where the temporary should be: it cannot be created.
  fs::create_directories(tmp / "inside");
  ASSERT_FALSE(write_file_through(target, tmp, as_bytes("new")));
  EXPECT_EQ(slurp(target), "old");
}

TEST(AtomicFile, RewriteSetsExactModeOnExistingFile) {
  TempDirForTest dir;
  const fs::path target = dir / "tervik.token";
  std::ofstream(target) << "a much longer previous content";
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  ASSERT_TRUE(rewrite_file(target, as_bytes("short"), 0640));
  EXPECT_EQ(slurp(target), "short");
  EXPECT_EQ(mode_of(target), 0640u);
}

TEST(AtomicFile, CreateNewFileIsExclusive) {
  TempDirForTest dir;
  const fs::path target = dir / "client.key";
  ASSERT_TRUE(create_new_file(target, as_bytes("k"), 0600));
  EXPECT_EQ(mode_of(target), 0600u);
  const auto again = create_new_file(target, as_bytes("other"), 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);
  EXPECT_EQ(slurp(target), "k");
}

TEST(AtomicFile, ReadsBytesAndCheckedText) {
  TempDirForTest dir;
  std::ofstream(dir / "ok") << "h\xC3\xA9";
  std::ofstream(dir / "bad") << "h\xFF";
  EXPECT_EQ(read_file_text(dir / "ok"), "h\xC3\xA9");
  const auto bad = read_file_text(dir / "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(file_error_text(bad.error()), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_file_bytes(dir / "bad")->size(), 2u);
  const auto missing = read_file_bytes(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(file_error_text(missing.error()), "No such file or directory");
  EXPECT_TRUE(is_regular_file_at(dir / "ok"));
  EXPECT_FALSE(is_regular_file_at(dir.path()));
  fs::create_symlink(dir / "ok", dir / "link");
  EXPECT_TRUE(is_regular_file_at(dir / "link"));
}

}  // namespace
}  // namespace tervik
