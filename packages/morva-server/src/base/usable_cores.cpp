#include "base/usable_cores.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>

#include <cerrno>
#endif

namespace morva::server {
namespace {

// The largest CPU set asked of the kernel: it refuses a set smaller than its
// own CPU count, so the set doubles from the C library's default until it
// fits, up to the most CPUs a kernel can be built for.
constexpr unsigned kMaxCpuSet = 1u << 16;

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::optional<std::int64_t> number(std::string_view text) {
  text = trim(text);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool has_item(std::string_view list, std::string_view item) {
  const auto items = split(list, ',');
  return std::find(items.begin(), items.end(), item) != items.end();
}

// A quota of `quota` microseconds every `period` as whole cores, rounded up;
// nullopt for none (a negative quota is v1's "no limit") or nonsense.
std::optional<unsigned> quota_cores(std::optional<std::int64_t> quota, std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  const std::int64_t cores = (*quota + *period - 1) / *period;
  return static_cast<unsigned>(std::clamp<std::int64_t>(cores, 1, kMaxCpuSet));
}

// v2's cpu.max: "max <period>" (none) or "<quota> <period>".
std::optional<unsigned> cpu_max_cores(std::string_view text) {
  const auto fields = split(trim(text), ' ');
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  return quota_cores(number(fields[0]), number(fields[1]));
}

// Mount points escape a space, tab, newline and backslash as three octal digits.
std::string unescape_mount_path(std::string_view text) {
  std::string path;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      unsigned code = 0;
      const auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 4, code, 8);
      if (error == std::errc() && end == text.data() + i + 4) {
        path += static_cast<char>(code);
        i += 3;
        continue;
      }
    }
    path += text[i];
  }
  return path;
}

struct CgroupMount {
  std::string point;  // where it is mounted
  std::string root;   // the cgroup at its top
};

// The mount of the cgroup v2 hierarchy (`v1_controller` empty) or of the v1
// hierarchy holding that controller.
std::optional<CgroupMount> find_mount(std::string_view mountinfo, std::string_view v1_controller) {
  for (const auto line : split(mountinfo, '\n')) {
    // "<id> <parent> <dev> <root> <point> <options> [optional...] - <type> <source> <super options>"
    const auto fields = split(trim(line), ' ');
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 6 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    const bool wanted = v1_controller.empty() ? type == "cgroup2"
                                              : type == "cgroup" && has_item(dash[3], v1_controller);
    if (wanted) return CgroupMount{unescape_mount_path(fields[4]), unescape_mount_path(fields[3])};
  }
  return std::nullopt;
}

// The process's cgroup in the v2 hierarchy (`v1_controller` empty) or the v1
// one holding that controller, from /proc/self/cgroup's
// "<id>:<controllers>:<path>" lines.
std::optional<std::string> own_cgroup(std::string_view self_cgroup, std::string_view v1_controller) {
  for (const auto line : split(self_cgroup, '\n')) {
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const auto id = line.substr(0, first);
    const auto controllers = line.substr(first + 1, second - first - 1);
    const bool wanted = v1_controller.empty() ? id == "0" && controllers.empty()
                                              : has_item(controllers, v1_controller);
    if (wanted) return std::string(trim(line.substr(second + 1)));
  }
  return std::nullopt;
}

// The least of `cores_in(folder)` over the process's cgroup folder and each
// above it up to the mount's top.
std::optional<unsigned> least_up_the_tree(std::string_view self_cgroup, std::string_view mountinfo,
                                          std::string_view v1_controller,
                                          const std::function<std::optional<unsigned>(const std::string&)>& cores_in) {
  const auto mount = find_mount(mountinfo, v1_controller);
  const auto cgroup = own_cgroup(self_cgroup, v1_controller);
  if (!mount || !cgroup) return std::nullopt;
  // The path is from the hierarchy's top; the mount may show only a part of
  // it (a container's own cgroup), whose top is then `root`. A path outside
  // the mounted part (another namespace's view) is looked for from the top.
  std::string below;
  if (mount->root == "/") {
    below = *cgroup;
  } else if (cgroup->rfind(mount->root, 0) == 0 &&
             (cgroup->size() == mount->root.size() || (*cgroup)[mount->root.size()] == '/')) {
    below = cgroup->substr(mount->root.size());
  }
  std::string top = mount->point;
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  std::string folder = top + below;
  while (folder.size() > top.size() && folder.back() == '/') folder.pop_back();
  std::optional<unsigned> least;
  for (;;) {
    if (const auto cores = cores_in(folder)) least = least ? std::min(*least, *cores) : *cores;
    if (folder.size() <= top.size()) return least;
    folder.resize(std::max(top.size(), folder.rfind('/')));
  }
}

#ifdef __linux__
std::optional<unsigned> affinity_cpus() {
  for (unsigned size = CPU_SETSIZE; size <= kMaxCpuSet; size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) return std::nullopt;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      const int count = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      return count > 0 ? std::optional<unsigned>(static_cast<unsigned>(count)) : std::nullopt;
    }
    const int error = errno;
    CPU_FREE(set);
    if (error != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return std::move(text).str();
}
#endif

}  // namespace

std::optional<unsigned> cgroup_quota_cores(std::string_view self_cgroup, std::string_view mountinfo,
                                           const ReadText& read) {
  const auto v2 = least_up_the_tree(self_cgroup, mountinfo, "", [&](const std::string& folder) {
    const auto text = read(folder + "/cpu.max");
    return text ? cpu_max_cores(*text) : std::nullopt;
  });
  const auto v1 = least_up_the_tree(self_cgroup, mountinfo, "cpu", [&](const std::string& folder) {
    const auto quota = read(folder + "/cpu.cfs_quota_us");
    const auto period = read(folder + "/cpu.cfs_period_us");
    if (!quota || !period) return std::optional<unsigned>();
    return quota_cores(number(*quota), number(*period));
  });
  if (v1 && v2) return std::min(*v1, *v2);
  return v1 ? v1 : v2;
}

unsigned usable_cores(std::optional<unsigned> affinity, unsigned hardware, std::optional<unsigned> quota) {
  unsigned cores = affinity.value_or(hardware);
  if (quota) cores = std::min(cores, *quota);
  return std::max(1u, cores);
}

unsigned usable_cores() {
#ifdef __linux__
  const auto self_cgroup = read_text("/proc/self/cgroup");
  const auto mountinfo = read_text("/proc/self/mountinfo");
  const std::optional<unsigned> quota =
      self_cgroup && mountinfo ? cgroup_quota_cores(*self_cgroup, *mountinfo, read_text) : std::nullopt;
  return usable_cores(affinity_cpus(), std::thread::hardware_concurrency(), quota);
#else
  return usable_cores(std::nullopt, std::thread::hardware_concurrency(), std::nullopt);
#endif
}

}  // namespace morva::server
