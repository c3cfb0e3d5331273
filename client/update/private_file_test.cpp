#include "client/update/private_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "common/sha256.hpp"
#include "testing/test_ca.hpp"

namespace tervik::update {
namespace {

ByteSpan bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(PrivateInstaller, EachWriteGetsAFreshFolderOnlyWeCanEnter) {
  testing::TempDir root;
  auto a = write_private_installer(root.path(), "halvora_3.0.2_amd64.deb", bytes_of("one"), false);
  auto b = write_private_installer(root.path(), "halvora_3.0.2_amd64.deb", bytes_of("two"), false);
  auto c = write_private_installer(root.path(), "Halvora-3.0.2.AppImage", bytes_of("three"), true);
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(a->folder, b->folder);
  struct stat st {};
  ASSERT_EQ(::stat(a->folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(a->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(c->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto target = hash_launch_target(*a);
  ASSERT_TRUE(target) << target.error();
  EXPECT_TRUE(target->same_file);
  EXPECT_EQ(target->sha256, sha256_hex(bytes_of("one")));

  remove_private_installer(*b);
  EXPECT_FALSE(std::filesystem::exists(b->folder));
  EXPECT_EQ(write_private_installer(root.path() / "missing", "x", bytes_of("x"), false).error(),
            "No such file or directory");
}

TEST(PrivateInstaller, WhatIsLaunchedMustBeTheFileWritten) {
  testing::TempDir root;
  auto swapped = write_private_installer(root.path(), "i.deb", bytes_of("same"), false);
  auto changed = write_private_installer(root.path(), "i.deb", bytes_of("same"), false);
  auto linked = write_private_installer(root.path(), "i.deb", bytes_of("same"), false);
  ASSERT_TRUE(swapped && changed && linked);

  // Another file with the very same bytes renamed over it: not what was checked.
  const auto planted = swapped->folder / "planted";
  std::ofstream(planted) << "same";
  std::filesystem::rename(planted, swapped->path);
  const auto t1 = hash_launch_target(*swapped);
  ASSERT_TRUE(t1);
  EXPECT_FALSE(t1->same_file);

  std::ofstream(changed->path, std::ios::app) << "!";
  const auto t2 = hash_launch_target(*changed);
  ASSERT_TRUE(t2);
  EXPECT_TRUE(t2->same_file);
  EXPECT_EQ(t2->sha256, sha256_hex(bytes_of("same!")));

  std::filesystem::remove(linked->path);
  std::filesystem::create_symlink("/etc/hostname", linked->path);
  EXPECT_FALSE(hash_launch_target(*linked));
}

}  // namespace
}  // namespace tervik::update
