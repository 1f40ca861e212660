// The work a wallet file may demand of the key derivation before it is
// authenticated: passes, memory times passes, and memory under the limits
// of this process (machine, cgroups, resource limits).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "wallet_open/open_support.hpp"

namespace {

using namespace opentest;
using util::WalletError;

constexpr uint64_t kKiB = 1024, kMiB = kKiB << 10, kGiB = kMiB << 10;

// A cheap file with its cost parameters edited afterwards (they are read
// before the file is authenticated, so a refusal comes before any check of
// the passphrase).
std::string with_costs(uint64_t m_cost_kib, uint64_t t_cost) {
  auto j = nlohmann::ordered_json::parse(sealed_text(json_of(seeded()), Network::Regtest));
  j["kdf"]["m_cost_kib"] = m_cost_kib;
  j["kdf"]["t_cost"] = t_cost;
  return j.dump(2);
}

util::Result<storage::OpenedFile> open_text(const std::string& text) {
  return storage::open_wallet_text(text, storage::bytes_of(kPass));
}

TEST(KdfLimits, ExcessivePassesAndWorkAreRefusedBeforeAnyDerivation) {
  const uint32_t cap = storage::max_kdf_memory_kib();
  struct Row {
    uint64_t m, t;
    std::string want;
  };
  // Moderate excesses first: should a bound be missing, the first row that
  // gets past it (to a wrong-passphrase verdict) stops the test before a
  // derivation of years is started.
  std::vector<Row> rows = {
      {8192, storage::kMaxKdfPasses + 1, "kdf time cost too large"},
      {65537, 64, "kdf memory and time cost too large"},
      {8192, 4294967295u, "kdf time cost too large"},
      // The older checks come first, with their texts.
      {4294967295u, 4294967295u, "kdf memory cost too large"},
      {8191, 4294967295u, "kdf parameters too weak"},
  };
  if (cap >= 1u << 20) rows.insert(rows.begin() + 2, Row{1u << 20, 5, "kdf memory and time cost too large"});
  for (const auto& row : rows) {
    auto r = open_text(with_costs(row.m, row.t));
    ASSERT_FALSE(r) << row.m << " x " << row.t;
    ASSERT_EQ(r.error(), WalletError::corrupt(row.want)) << row.m << " x " << row.t;
  }
}

TEST(KdfLimits, WhatThisProgramWritesAndTheLargestPassCountStayAccepted) {
  for (auto [m, t] : {std::pair<uint32_t, uint32_t>{storage::KdfParams::kMemoryKib, storage::KdfParams::kPasses},
                      {8192, storage::kMaxKdfPasses}}) {
    auto text = storage::seal_wallet_text(Network::Regtest, storage::bytes_of(kPass), storage::bytes_of("{}"), m, t, 1);
    ASSERT_TRUE(text) << m << " x " << t << ": " << text.error().message();
    EXPECT_TRUE(open_text(*text)) << m << " x " << t;
  }
  EXPECT_LE(uint64_t{storage::KdfParams::kMemoryKib} * storage::KdfParams::kPasses, storage::kMaxKdfWorkKibPasses);
}

TEST(KdfLimits, MemoryCapIsHalfTheTightestLimitWithinItsBounds) {
  using L = storage::MemoryLimits;
  struct Row {
    std::string name;
    L limits;
    uint32_t want_kib;
  };
  const Row rows[] = {
      {"no limit at all", L{}, 4 << 20},
      {"large machine", L{.physical = 64 * kGiB}, 4 << 20},
      {"2 GiB machine", L{.physical = 2 * kGiB}, 1 << 20},
      {"container of 1 GiB on a large machine", L{.physical = 64 * kGiB, .cgroup = kGiB}, 512 << 10},
      {"address space of 600 MiB", L{.physical = 64 * kGiB, .address_space = 600 * kMiB}, 300 << 10},
      {"data segment of 300 MiB", L{.physical = 64 * kGiB, .cgroup = kGiB, .data = 300 * kMiB}, 150 << 10},
      {"tiny limits: what this program writes stays possible", L{.physical = kMiB, .data = kMiB},
       storage::KdfParams::kMemoryKib},
  };
  for (const auto& row : rows) EXPECT_EQ(storage::kdf_memory_cap_kib(row.limits), row.want_kib) << row.name;
}

class CgroupLimitTest : public ::testing::Test {
 protected:
  // Writes a limit file under the fake root.
  void limit(const std::string& rel, const std::string& value) {
    const fs::path p = dir.path() / rel;
    fs::create_directories(p.parent_path());
    write_text(p, value + "\n");
  }
  std::optional<uint64_t> read(std::string_view cgroup, std::string_view mountinfo) {
    return storage::cgroup_memory_limit(cgroup, mountinfo, dir.path());
  }
  testsupport::TempDir dir;
};

constexpr std::string_view kV2Mount = "42 32 0:39 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
constexpr std::string_view kHybridMounts =
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "37 32 0:34 / /sys/fs/cgroup/devices rw,relatime - cgroup cgroup rw,devices\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

TEST_F(CgroupLimitTest, VersionTwoOwnGroupAndItsAncestors) {
  limit("sys/fs/cgroup/a/b/memory.max", "max");
  EXPECT_EQ(read("0::/a/b\n", kV2Mount), std::nullopt);
  limit("sys/fs/cgroup/a/memory.max", "536870912");
  EXPECT_EQ(read("0::/a/b\n", kV2Mount), 512 * kMiB);
  limit("sys/fs/cgroup/a/b/memory.max", "268435456");
  EXPECT_EQ(read("0::/a/b\n", kV2Mount), 256 * kMiB);
  // A group outside the limited one is not bound by it.
  EXPECT_EQ(read("0::/c\n", kV2Mount), std::nullopt);
}

TEST_F(CgroupLimitTest, VersionOneMemoryHierarchyBesideOthers) {
  // As on a host with both hierarchies: the unlimited value of version 1 is
  // just a very large number.
  limit("sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712");
  limit("sys/fs/cgroup/memory/process_api/x1/memory.limit_in_bytes", "9223372036854771712");
  limit("sys/fs/cgroup/memory/process_api/memory.limit_in_bytes", "1073741824");
  limit("sys/fs/cgroup/devices/process_api/x1/memory.limit_in_bytes", "1");  // not the memory hierarchy
  const std::string cgroup = "4:memory:/process_api/x1\n5:devices:/process_api/x1\n0::/\n";
  EXPECT_EQ(read(cgroup, kHybridMounts), kGiB);
  // cpu and memory in one hierarchy.
  EXPECT_EQ(read("4:cpu,memory:/process_api/x1\n",
                 "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,cpu,memory\n"),
            kGiB);
}

TEST_F(CgroupLimitTest, GroupsSeenFromInsideAContainerAndHostileTexts) {
  limit("sys/fs/cgroup/memory.max", "1073741824");
  // The host's path of the group, not under the mounted root: the mount's
  // own limit still counts.
  EXPECT_EQ(read("0::/docker/abc\n", kV2Mount), kGiB);
  // The mount shows the group /docker/abc itself.
  EXPECT_EQ(read("0::/docker/abc/inner\n", "42 32 0:39 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"), kGiB);
  // A path that climbs out of the mount reads nothing outside it.
  limit("etc/memory.max", "1");
  EXPECT_EQ(read("0::/../../etc\n", kV2Mount), kGiB);
  // Bad values and texts: no limit, no failure.
  limit("sys/fs/cgroup/a/memory.max", "12abc");
  limit("sys/fs/cgroup/b/memory.max", "99999999999999999999999");
  EXPECT_EQ(read("0::/a\n", kV2Mount), kGiB);
  EXPECT_EQ(read("0::/b\n", kV2Mount), kGiB);
  for (std::string_view junk : {"", ":", "0::", "x\n::\n", "0:::/a:b"})
    EXPECT_EQ(read(junk, kV2Mount), junk.starts_with("0::") ? std::optional<uint64_t>(kGiB) : std::nullopt) << junk;
  EXPECT_EQ(read("0::/a\n", "garbage\n - \n42 32\n"), std::nullopt);
  // Octal escapes of a mount point with a space.
  limit("mnt/cg roup/memory.max", "2048");
  EXPECT_EQ(read("0::/\n", "42 32 0:39 / /mnt/cg\\040roup rw - cgroup2 cgroup2 rw\n"), 2048u);
}

TEST(KdfLimits, AResourceLimitOfThisProcessLowersTheCap) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under a 1 GiB data limit";
#elif defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's own allocator runs out of memory under a 1 GiB data limit";
#endif
  // In a child, so the test process keeps its own limits.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit r{};
    ::getrlimit(RLIMIT_DATA, &r);
    r.rlim_cur = 1 * kGiB;
    if (::setrlimit(RLIMIT_DATA, &r) != 0) ::_exit(2);
    if (storage::max_kdf_memory_kib() > (512u << 10)) ::_exit(3);
    auto refused = storage::open_wallet_text(with_costs((512u << 10) + 1, 1), storage::bytes_of(kPass));
    if (refused || !(refused.error() == WalletError::corrupt("kdf memory cost too large"))) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
