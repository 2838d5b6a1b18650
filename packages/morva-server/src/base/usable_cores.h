// How many cores the process may run on: the CPUs of its affinity mask
// (taskset, a container's cpuset) and the CPU time its cgroup grants (a
// container's CPU limit), whichever is fewer. The server runs one worker per
// such core; more workers than that only queue for the same cores, and each
// request's wait behind them shows in its tail.
//
// Threads: any; the real reads look at the calling thread's affinity, which
// threads started after it inherit.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace morva::server {

// A file's whole text, or nullopt when it cannot be read.
using ReadText = std::function<std::optional<std::string>(const std::string& path)>;

// The cores the cgroup CPU quota allows, rounded up (a quota of 1.5 cores
// keeps two workers busy half the time each rather than one always), or
// nullopt where no quota is set or none can be read. `self_cgroup` is the
// text of /proc/self/cgroup, `mountinfo` that of /proc/self/mountinfo; the
// quota files (cgroup v2 cpu.max, v1 cpu.cfs_quota_us and cpu.cfs_period_us)
// are read through `read`, in the process's own cgroup and each above it up
// to the mount's top: a parent's quota bounds its children too.
std::optional<unsigned> cgroup_quota_cores(std::string_view self_cgroup, std::string_view mountinfo,
                                           const ReadText& read);

// The fewer of the affinity's CPUs (nullopt when unreadable: then the
// machine's `hardware` count) and the quota's cores, at least 1.
unsigned usable_cores(std::optional<unsigned> affinity, unsigned hardware, std::optional<unsigned> quota);

// The same, read from this process.
unsigned usable_cores();

}  // namespace morva::server
