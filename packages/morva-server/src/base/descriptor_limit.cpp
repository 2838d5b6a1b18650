/*
 * Reads and raises the process's soft limit on open descriptors through getrlimit and setrlimit.
 * Raising always reports the limit by reading it again afterwards.
 */
#include "base/descriptor_limit.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif
#ifdef __APPLE__
#include <sys/syslimits.h>
#endif

#include <algorithm>

namespace morva::server {

std::optional<std::uint64_t> descriptor_limit() {
#ifdef _WIN32
  return std::nullopt;
#else
  rlimit limit{};
  // A failed read and an unlimited soft limit both give nullopt.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
#endif
}

std::optional<std::uint64_t> raise_descriptor_limit() {
#ifndef _WIN32
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
    rlim_t wanted = limit.rlim_max;
#ifdef __APPLE__
    // macOS reports an unbounded hard limit but refuses a soft one above
    // OPEN_MAX.
    wanted = std::min<rlim_t>(wanted, OPEN_MAX);
#endif
    // Only ever raises: after the macOS clamp, wanted can fall below the current soft limit.
    if (wanted > limit.rlim_cur) {
      limit.rlim_cur = wanted;
      (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
  }
#endif
  // Read again, since the result of setrlimit is ignored.
  return descriptor_limit();
}

}  // namespace morva::server
