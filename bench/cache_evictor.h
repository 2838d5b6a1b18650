// Makes the next call cold: twice the last-level cache (at least 64 MiB),
// written one byte per line before each call. Freed as a whole when it goes.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <vector>

class CacheEvictor {
 public:
  CacheEvictor() {
    long llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
    if (llc <= 0) llc = sysconf(_SC_LEVEL2_CACHE_SIZE);
    const std::size_t size = std::max<std::size_t>(2 * static_cast<std::size_t>(std::max(llc, 0L)), 64u << 20);
    buffer_.assign(size, 0);
  }
  std::size_t size() const { return buffer_.size(); }
  void evict() {
    for (std::size_t i = 0; i < buffer_.size(); i += kLine) ++buffer_[i];
  }

 private:
  static constexpr std::size_t kLine = 64;
  std::vector<unsigned char> buffer_;
};
