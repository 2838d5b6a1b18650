/*
 * Tests how the usable core count is derived: cgroup_quota_cores parses a process's cgroup lines
 * and mountinfo, reads cpu.max or the v1 quota and period files through an injected reader, and
 * rounds quota over period up to whole cores. usable_cores then takes the fewer of affinity and
 * quota, falls back to the hardware count and never returns less than one. The reader is a map of
 * fake files, so each quota case runs without real cgroups. A last Linux test narrows the thread's
 * real affinity and checks that the live count follows it.
 */
#include "base/usable_cores.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#ifdef __linux__
#include <sched.h>
#endif

namespace morva::server {
namespace {

// Mount lines as /proc/self/mountinfo has them.
constexpr const char* kV2Mount = "30 24 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// A hybrid layout: tmpfs at the top, v2 under unified and each v1 controller in its own folder, so
// one cgroup path resolves into different trees for v1 and v2.
constexpr const char* kHybridMounts =
    "20 19 0:18 / /sys/fs/cgroup ro - tmpfs tmpfs ro,mode=755\n"
    "21 20 0:19 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
    "25 20 0:23 / /sys/fs/cgroup/cpu,cpuacct rw shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "26 20 0:24 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n";
// A container without a cgroup namespace: the v1 mount shows its own cgroup
// at the top.
constexpr const char* kContainerV1Mount =
    "40 30 0:23 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n";

TEST(UsableCores, CgroupQuota) {
  struct Case {
    const char* name;
    // The text of /proc/self/cgroup: hierarchy id, controllers and path on each line.
    std::string self_cgroup;
    std::string mountinfo;
    // Path to contents; a path missing from the map reads as unreadable.
    std::map<std::string, std::string> files;
    // nullopt where no limit applies or the files give nothing usable.
    std::optional<unsigned> cores;
  };
  // Quotas round up: 150000 over 100000 is 1.5, so two cores, and 50000 over 100000 still gives
  // one, never zero.
  const Case cases[] = {
      {"v2 without a quota", "0::/app\n", kV2Mount, {{"/sys/fs/cgroup/app/cpu.max", "max 100000\n"}}, std::nullopt},
      {"v2 one and a half cores round up",
       "0::/app\n",
       kV2Mount,
       {{"/sys/fs/cgroup/app/cpu.max", "150000 100000\n"}},
       2},
      {"v2 half a core is one", "0::/app\n", kV2Mount, {{"/sys/fs/cgroup/app/cpu.max", "50000 100000\n"}}, 1},
      {"v2 whole cores", "0::/app\n", kV2Mount, {{"/sys/fs/cgroup/app/cpu.max", "400000 100000"}}, 4},
      {"v2 a parent's quota bounds its child",
       "0::/app/worker\n",
       kV2Mount,
       {{"/sys/fs/cgroup/app/worker/cpu.max", "max 100000\n"}, {"/sys/fs/cgroup/app/cpu.max", "300000 100000\n"}},
       3},
      {"v2 the least on the way up",
       "0::/app/worker\n",
       kV2Mount,
       {{"/sys/fs/cgroup/app/worker/cpu.max", "200000 100000\n"}, {"/sys/fs/cgroup/app/cpu.max", "600000 100000\n"}},
       2},
      {"v2 namespaced at the top", "0::/\n", kV2Mount, {{"/sys/fs/cgroup/cpu.max", "200000 100000\n"}}, 2},
      {"v2 files unreadable", "0::/app\n", kV2Mount, {}, std::nullopt},
      {"v2 nonsense in the file", "0::/app\n", kV2Mount, {{"/sys/fs/cgroup/app/cpu.max", "lots\n"}}, std::nullopt},
      {"v2 a zero period", "0::/app\n", kV2Mount, {{"/sys/fs/cgroup/app/cpu.max", "100000 0\n"}}, std::nullopt},
      {"v1 quota",
       "4:memory:/m\n3:cpu,cpuacct:/job\n0::/\n",
       kHybridMounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 no limit",
       "3:cpu,cpuacct:/job\n0::/\n",
       kHybridMounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 period unreadable",
       "3:cpu,cpuacct:/job\n",
       kHybridMounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n"}},
       std::nullopt},
      {"hybrid: the fewer of v1 and v2",
       "3:cpu,cpuacct:/job\n0::/job\n",
       kHybridMounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "500000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/unified/job/cpu.max", "200000 100000\n"}},
       2},
      {"v1 container mount shows its own cgroup at the top",
       "1:cpu:/docker/abc\n",
       kContainerV1Mount,
       {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "200000"}, {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000"}},
       2},
      {"no cgroup line for the hierarchy", "4:memory:/m\n", kV2Mount, {{"/sys/fs/cgroup/cpu.max", "100000 100000"}},
       std::nullopt},
      {"no cgroup mounted", "0::/app\n", "", {{"/sys/fs/cgroup/app/cpu.max", "100000 100000"}}, std::nullopt},
      {"an escaped space in the mount point",
       "0::/app\n",
       "30 24 0:26 / /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/my cgroup/app/cpu.max", "100000 100000"}},
       1},
  };
  for (const auto& c : cases) {
    std::map<std::string, int> reads;
    // Counts each path read so the checks below can inspect the walk the code took.
    const ReadText read = [&](const std::string& path) -> std::optional<std::string> {
      ++reads[path];
      const auto found = c.files.find(path);
      if (found == c.files.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(cgroup_quota_cores(c.self_cgroup, c.mountinfo, read), c.cores) << c.name;
    // The walk ends at the mount's top: never a folder above it.
    for (const auto& [path, count] : reads) {
      EXPECT_TRUE(path.rfind("/sys/fs/", 0) == 0) << c.name << ": read " << path;
      // A second read of one path would mean a folder was visited twice on the way up.
      EXPECT_EQ(count, 1) << c.name << ": read " << path << " " << count << " times";
    }
  }
}

TEST(UsableCores, FewerOfAffinityAndQuota) {
  struct Case {
    const char* name;
    std::optional<unsigned> affinity;
    unsigned hardware;
    std::optional<unsigned> quota;
    unsigned cores;
  };
  // With affinity unknown, hardware 0 and no quota, the result still floors at one core.
  const Case cases[] = {
      {"every core", 8, 8, std::nullopt, 8},
      {"pinned to three", 3, 8, std::nullopt, 3},
      {"a big machine's mask", 1024, 1024, std::nullopt, 1024},
      {"quota below the affinity", 8, 8, 2, 2},
      {"affinity below the quota", 3, 8, 6, 3},
      {"affinity unreadable: the machine's count", std::nullopt, 8, std::nullopt, 8},
      {"affinity unreadable with a quota", std::nullopt, 8, 2, 2},
      {"nothing known", std::nullopt, 0, std::nullopt, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(usable_cores(c.affinity, c.hardware, c.quota), c.cores) << c.name;
}

#ifdef __linux__
// The real reads under a narrowed affinity, as taskset leaves it: the
// affinity is the calling thread's, restored after.
TEST(UsableCores, FollowsTheThreadsAffinity) {
  cpu_set_t original;
  CPU_ZERO(&original);
  // A machine of more CPUs than the fixed set holds is not narrowed here.
  if (sched_getaffinity(0, sizeof original, &original) != 0) GTEST_SKIP() << "more CPUs than a cpu_set_t";
  // Read before any narrowing: the count under the thread's full affinity and any quota.
  const unsigned everything = usable_cores();
  std::vector<int> cpus;
  // Collects the allowed CPU numbers so each narrowed set holds only CPUs the thread may already
  // run on.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &original)) cpus.push_back(cpu);
  }
  ASSERT_FALSE(cpus.empty());
  // A quota can only lower the count below the number of allowed CPUs.
  EXPECT_LE(everything, cpus.size());
  // One CPU and then two, each skipped where the thread is allowed fewer.
  for (std::size_t count : {std::size_t{1}, std::size_t{2}}) {
    if (count > cpus.size()) continue;
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    for (std::size_t i = 0; i < count; ++i) CPU_SET(cpus[i], &narrowed);
    ASSERT_EQ(sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
    const unsigned cores = usable_cores();
    // Restored straight after the read and before the check, so a failed expectation does not
    // leave the thread narrowed for later tests.
    ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
    // A quota may hold it lower still, never under one core.
    EXPECT_EQ(cores, std::min<unsigned>(static_cast<unsigned>(count), everything)) << count << " CPUs";
  }
}
#endif

}  // namespace
}  // namespace morva::server
