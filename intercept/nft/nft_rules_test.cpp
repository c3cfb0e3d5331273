#include "intercept/nft/nft_rules.hpp"

#include <gtest/gtest.h>

#include "intercept/nft/capture_cgroup.hpp"

namespace tervik::intercept {
namespace {

TEST(NftRules, RulesetTextPerSpec) {
  struct Row {
    const char* why;
    nft::CaptureRuleSpec spec;
    std::vector<std::string> lines;  // each must appear
    std::vector<std::string> absent;
  };
  nft::CaptureRuleSpec ports;
  ports.slot = 3;
  ports.listener_port = 40000;
  ports.source_ports = {5000, 5001};
  nft::CaptureRuleSpec fixed = ports;
  fixed.destination = Ipv4Endpoint{{10, 1, 2, 3}, 7777};
  nft::CaptureRuleSpec group;
  group.slot = 1;
  group.listener_port = 1234;
  group.cgroup = nft::CgroupMatch{"unified/halvora-capture/capture-1", 2};
  group.include_loopback = true;
  const Row rows[] = {
      {"ports only: replaces a leftover table, exempts our own sockets, tproxy on the slot's mark",
       ports,
       {"add table inet halvora_capture_3\ndelete table inet halvora_capture_3\ntable inet halvora_capture_3 {\n",
        "    type route hook output priority mangle; policy accept;\n", "    meta mark 0x48570000 accept\n",
        "    meta nfproto ipv4 meta l4proto udp ip daddr != 127.0.0.0/8 udp sport { 5000, 5001 } meta mark set "
        "0x48560003 counter\n",
        "    type filter hook prerouting priority mangle; policy accept;\n",
        "    meta nfproto ipv4 meta l4proto udp meta mark 0x48560003 tproxy ip to 127.0.0.1:40000 counter accept\n"},
       {"cgroupv2"}},
      {"a fixed destination narrows the port rule",
       fixed,
       {"ip daddr != 127.0.0.0/8 ip daddr 10.1.2.3 udp dport 7777 udp sport { 5000, 5001 } meta mark set 0x48560003"},
       {}},
      {"cgroup only, loopback included",
       group,
       {"    meta nfproto ipv4 meta l4proto udp socket cgroupv2 level 2 \"unified/halvora-capture/capture-1\" meta "
        "mark set 0x48560001 counter\n"},
       {"udp sport", "127.0.0.0/8"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    const std::string text = nft::ruleset_text(r.spec);
    for (const auto& l : r.lines) {
      EXPECT_NE(text.find(l), std::string::npos) << l << "\n--- in:\n" << text;
    }
    for (const auto& a : r.absent) EXPECT_EQ(text.find(a), std::string::npos) << a;
  }
}

TEST(NftRules, AnOwnedTableIsReplacedByDeletingItByName) {
  nft::CaptureRuleSpec spec;
  spec.slot = 2;
  spec.listener_port = 1;
  spec.source_ports = {5};
  struct Row {
    const char* why;
    bool owned, in_place;
    const char* head;
    bool flagged;
  };
  const Row rows[] = {
      {"owned, made: a leftover of the name is replaced", true, false,
       "add table inet halvora_capture_2\ndelete table inet halvora_capture_2\ntable inet halvora_capture_2 {\n"
       "  flags owner;\n  chain output {\n",
       true},
      {"owned, replaced: the add would clear the flag, which the kernel refuses", true, true,
       "delete table inet halvora_capture_2\ntable inet halvora_capture_2 {\n  flags owner;\n", true},
      {"a kernel without owned tables", false, false,
       "add table inet halvora_capture_2\ndelete table inet halvora_capture_2\ntable inet halvora_capture_2 {\n"
       "  chain output {\n",
       false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    const std::string text = nft::ruleset_text(spec, r.owned, r.in_place);
    EXPECT_TRUE(text.starts_with(r.head)) << text;
    EXPECT_EQ(text.find("flags owner") != std::string::npos, r.flagged);
  }
}

TEST(NftRules, OurTablesInAListing) {
  const std::string listing =
      "table ip nat\ntable inet halvora_capture_1\ntable inet filter\ntable inet halvora_capture_12 {\n"
      "table ip halvora_capture_2\ntable inet halvora_capture_\n";
  EXPECT_EQ(nft::capture_tables_in_listing(listing),
            (std::vector<std::string>{"halvora_capture_1", "halvora_capture_12"}));
  EXPECT_TRUE(nft::capture_tables_in_listing("").empty());
}

TEST(CaptureCgroup, Cgroup2MountFromMountinfo) {
  struct Row {
    const char* why;
    const char* mountinfo;
    std::optional<std::string> mount;
  };
  const Row rows[] = {
      {"pure v2", "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate\n", "/sys/fs/cgroup"},
      {"hybrid: v1 controllers and v2 under unified",
       "25 23 0:22 / /sys/fs/cgroup ro shared:9 - tmpfs tmpfs ro,mode=755\n"
       "26 25 0:23 / /sys/fs/cgroup/unified rw shared:10 - cgroup2 cgroup2 rw,nsdelegate\n"
       "27 25 0:24 / /sys/fs/cgroup/systemd rw shared:11 - cgroup cgroup rw,name=systemd\n",
       "/sys/fs/cgroup/unified"},
      {"no optional fields", "30 23 0:26 / /mnt/cg2 rw - cgroup2 none rw\n", "/mnt/cg2"},
      {"v1 only", "27 25 0:24 / /sys/fs/cgroup/systemd rw shared:11 - cgroup cgroup rw,name=systemd\n", std::nullopt},
      {"a cgroup2-named source is not the type", "40 1 0:5 / /x rw - tmpfs cgroup2 rw\n", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    const auto m = cgroup2_mount_in(r.mountinfo);
    ASSERT_EQ(m.has_value(), r.mount.has_value());
    if (m) {
      EXPECT_EQ(m->string(), *r.mount);
    }
  }
}

TEST(CaptureCgroup, NftNamesALeafBelowSysFsCgroupWithItsDepthBelowTheMount) {
  struct Row {
    const char* mount;
    const char* leaf;
    std::optional<std::string> path;
    unsigned level;
  };
  const Row rows[] = {
      {"/sys/fs/cgroup", "/sys/fs/cgroup/halvora-capture/capture-1", "halvora-capture/capture-1", 2},
      {"/sys/fs/cgroup/unified", "/sys/fs/cgroup/unified/halvora-capture/capture-1",
       "unified/halvora-capture/capture-1", 2},
      {"/mnt/cg2", "/mnt/cg2/halvora-capture/capture-1", std::nullopt, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.leaf);
    const auto m = nft_cgroup_match(r.mount, r.leaf);
    ASSERT_EQ(m.has_value(), r.path.has_value());
    if (!m) continue;
    EXPECT_EQ(m->nft_path, *r.path);
    EXPECT_EQ(m->level, r.level);
  }
}

}  // namespace
}  // namespace tervik::intercept
