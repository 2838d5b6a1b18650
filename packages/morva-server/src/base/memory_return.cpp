/*
 * Hands glibc's allocator's free heap back to the system, or reports how much it holds free; other
 * allocators answer that they cannot.
 */
#include "base/memory_return.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace morva::server {

bool return_free_heap() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
  return true;
#else
  return false;
#endif
}

std::uint64_t allocator_free_bytes() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  // mallinfo2 exists from glibc 2.33 on; older glibc reports 0.
  const struct mallinfo2 info = ::mallinfo2();
  return info.fordblks;
#else
  return 0;
#endif
}

}  // namespace morva::server
