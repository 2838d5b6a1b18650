/*
 * Provides the hook installer's file operations: making folders 0700 from the first missing
 * ancestor down, resolving symbolic links by hand, and replacing a file through a temporary file
 * beside it. Errors are returned as std::error_code built from errno.
 */
#include "app/hooks/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "base/write_all.h"

namespace morva::server::hooks {

namespace fs = std::filesystem;

namespace {

// The kernel's own bound on links followed in one lookup.
constexpr int kMaxSymlinkHops = 40;

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::error_code create_private_directories(const fs::path& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  // Walks up to the first existing ancestor; the parent_path check stops at the root, whose parent
  // is itself. For example, /h/.morva/a with only /h present collects a, then .morva, which are
  // created in reverse order.
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) {
      ::chmod(it->c_str(), 0700);  // the umask may have taken bits away
    } else if (errno != EEXIST) {
      // EEXIST is accepted, since the folder may have appeared between the walk and mkdir.
      return last_error();
    }
  }
  if (!fs::is_directory(dir, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  return {};
}

fs::path follow_symlinks(const fs::path& path) {
  fs::path current = path;
  std::error_code ec;
  for (int hop = 0; hop < kMaxSymlinkHops && fs::is_symlink(current, ec); ++hop) {
    fs::path target = fs::read_symlink(current, ec);
    if (ec) break;
    // A relative target is resolved against the link's own folder, not the working folder.
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return current;
}

std::error_code replace_file(const fs::path& target, std::string_view bytes, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  std::string name = ".";
  name.append(target.filename().string());
  name.append(".morva-").append(std::to_string(::getpid()));
  // The PID and the per-process counter keep names apart across processes and calls; O_EXCL makes
  // a clash fail instead of reusing an existing file.
  name.append("-").append(std::to_string(counter++)).append(".tmp");
  const fs::path temp = target.parent_path() / name;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return last_error();
  std::error_code error;
  if (::fchmod(fd, mode) != 0 || !write_all(fd, bytes) || ::fsync(fd) != 0) error = last_error();
  if (::close(fd) != 0 && !error) error = last_error();
  if (!error && ::rename(temp.c_str(), target.c_str()) != 0) error = last_error();
  if (error) {
    ::unlink(temp.c_str());
    return error;
  }
  // The rename reaches the disk with its folder.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace morva::server::hooks
