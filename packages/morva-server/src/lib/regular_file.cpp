/*
 * Reads a whole file into a string, but only a regular file no larger than a given size. The file
 * is opened without following a final link and without blocking, its kind and size are checked on
 * the open descriptor, and reads continue until end of file. Each failure becomes an UnreadFile
 * whose reason text goes into a warning.
 */
#include "lib/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace morva::server {

namespace {

UnreadFile os_error(int error) {
  // ELOOP is what O_NOFOLLOW yields for a final link, so it gets a plain reason instead of the
  // system's wording.
  return {error, error == ELOOP ? "a symbolic link" : std::error_code(error, std::generic_category()).message()};
}

}  // namespace

Result<std::string, UnreadFile> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return os_error(errno);
  // Closes the descriptor on every return below, the error returns included.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return os_error(errno);
  if (!S_ISREG(info.st_mode)) return UnreadFile{0, "not a regular file"};
  const UnreadFile too_large{0, fmt::format("larger than {} bytes", max_bytes), true};
  // Refuses an oversized file before reading anything; the check inside the loop still covers
  // growth during the read.
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return too_large;
  std::string text;
  text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried; any other error ends the read.
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // The file may grow after fstat.
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) return too_large;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace morva::server
