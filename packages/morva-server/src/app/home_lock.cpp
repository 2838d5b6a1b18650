#include "app/home_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/hooks/private_files.h"
#include "base/regular_file.h"
#include "morva/server/logging.h"
#include "morva/server/run_server.h"

namespace morva::server {
namespace {

namespace fs = std::filesystem;

// The holder writes a few dozen bytes; anything longer is not ours.
constexpr std::uint64_t kHolderTextLimit = 64;

std::string error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

fs::path holder_note(const fs::path& morva_dir) { return morva_dir / kServerLockFileName; }

// "<pid> <port>" as the holder wrote it; a port of 0 or a missing one means
// the holder has not bound yet.
struct Holder {
  long pid = 0;
  unsigned port = 0;
};

// The kernel's list of the locks held, one a line, an exclusive lock on a
// whole file reading "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"
// (a waiter's line has "->" after the number).
constexpr const char* kKernelLockList = "/proc/locks";

// Whether `pid` holds the exclusive lock on the folder open as `folder`, by
// the kernel's list; none where the list cannot be read or shows no such
// lock of anyone (a file system whose inode numbers differ there from
// stat's). Matched by inode alone: the device numbers there are the file
// system's, which some (btrfs subvolumes) report otherwise through stat, and
// a PID that holds an exclusive lock on another folder of the same inode
// number is far-fetched.
std::optional<bool> holds_lock_by_kernel(long pid, int folder) {
  struct stat opened {};
  if (::fstat(folder, &opened) != 0) return std::nullopt;
  std::ifstream list(kKernelLockList);
  if (!list) return std::nullopt;
  bool listed = false;
  std::string line;
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, file;
    long holder = 0;
    if (!(fields >> number >> kind >> mode >> access >> holder >> file)) continue;
    if (kind != "FLOCK" || access != "WRITE") continue;
    const auto colon = file.rfind(':');
    if (colon == std::string::npos) continue;
    std::uint64_t inode = 0;
    const char* const end = file.data() + file.size();
    const auto [after, error] = std::from_chars(file.data() + colon + 1, end, inode);
    if (error != std::errc() || after != end || inode != static_cast<std::uint64_t>(opened.st_ino)) continue;
    if (holder == pid) return true;
    listed = true;
  }
  if (!listed) return std::nullopt;
  return false;
}

// A note names the holder only when its PID holds the lock now: a note the
// holder could not replace (an immutable file, a read-only folder it can
// still lock) is an earlier server's, and its PID may be dead or a live
// process that holds nothing (PID 1 always lives). Where the kernel's list
// cannot be read, a live PID is the best evidence left.
bool holds_lock(long pid, int folder) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (const auto by_kernel = holds_lock_by_kernel(pid, folder)) return *by_kernel;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The holder as its note names it, or an unknown one (PID 0) when the note
// is missing, unreadable or not the holder's.
Holder read_holder(const fs::path& morva_dir, int folder) {
  const auto text = read_regular_file(holder_note(morva_dir), kHolderTextLimit);
  if (!text.ok()) return Holder{};
  const char* const begin = text.value().data();
  const char* const end = begin + text.value().size();
  Holder holder;
  auto [after_pid, pid_error] = std::from_chars(begin, end, holder.pid);
  if (pid_error != std::errc() || after_pid == end || *after_pid != ' ') return Holder{};
  if (!holds_lock(holder.pid, folder)) return Holder{};
  (void)std::from_chars(after_pid + 1, end, holder.port);
  return holder;
}

std::string refusal(const fs::path& morva_dir, const Holder& holder) {
  std::string who;
  if (holder.pid <= 0) {
    who = fmt::format("PID and port unknown: {} does not name them", holder_note(morva_dir).string());
  } else if (holder.port == 0) {
    who = fmt::format("PID {}, still starting, port not bound yet", holder.pid);
  } else {
    who = fmt::format("PID {}, on port {} (http://127.0.0.1:{})", holder.pid, holder.port, holder.port);
  }
  return fmt::format(
      "Another Morva server is already running for {} ({}). Stop it before starting another: two servers on "
      "one home folder overwrite each other's session files and agent hooks",
      morva_dir.string(), who);
}

// Replaced rather than written in place: whatever sits at the name (a link,
// a file owned by another user) gives way, and a refused start reads the old
// note or the new one, never half of one.
std::error_code write_holder(const fs::path& morva_dir, std::uint16_t port) {
  return hooks::replace_file(holder_note(morva_dir), fmt::format("{} {}\n", ::getpid(), port), 0600);
}

// Opening and locking races with a holder removing the folder it made at its
// stop; a few rounds always win it.
constexpr int kOpenAttempts = 8;

// Followed like every other use of the folder: a ".morva" that links to a
// folder is that folder for the save passes and the hooks, so its lock is too.
bool names_same_folder(int fd, const fs::path& path) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

void warn_unlocked(const fs::path& path, int error) {
  log_event(LogLevel::Warning, kServerLogTarget, "Could not lock the home folder; a second server on it is not refused",
            {{"path", path.string()}, {"error", error_text(error)}});
}

}  // namespace

HomeLock HomeLock::acquire(const fs::path& morva_dir) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    // Per round: a folder made again after a holder removed it is ours to remove.
    std::error_code ignored;
    const bool made_folder = !fs::exists(morva_dir, ignored);
    // A folder that cannot be made holds no sessions and no hooks either; the
    // save passes and the hook installer say so, each about its own files.
    if (hooks::create_private_directories(morva_dir)) return HomeLock(-1, {}, false);
    // Read-only opens and locks work on a read-only folder too.
    const int fd = ::open(morva_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == ENOENT) continue;  // removed by a holder at its stop
      // A folder the user may not open: saving fails as well and says so.
      if (error != EACCES) warn_unlocked(morva_dir, error);
      return HomeLock(-1, {}, false);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      const Holder holder = error == EWOULDBLOCK ? read_holder(morva_dir, fd) : Holder{};
      ::close(fd);
      if (error == EWOULDBLOCK) throw StartupError(refusal(morva_dir, holder));
      warn_unlocked(morva_dir, error);
      return HomeLock(-1, {}, false);
    }
    // A holder that stopped between our open and our lock removed the folder
    // it made: the lock we hold is then on a folder nobody else will open.
    if (names_same_folder(fd, morva_dir)) {
      // A read-only folder takes no note; saving fails as well and says so.
      const std::error_code error = write_holder(morva_dir, 0);
      if (error && error != std::errc::permission_denied && error != std::errc::read_only_file_system) {
        log_event(LogLevel::Warning, kServerLogTarget,
                  "Could not write which server holds the home folder; a second server is still refused but is not "
                  "told this one's PID and port. Remove what sits at the path",
                  {{"path", holder_note(morva_dir).string()}, {"error", error.message()}});
      }
      return HomeLock(fd, morva_dir, made_folder);
    }
    ::close(fd);
  }
  warn_unlocked(morva_dir, EAGAIN);
  return HomeLock(-1, {}, false);
}

HomeLock::HomeLock(HomeLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), morva_dir_(std::move(other.morva_dir_)), made_folder_(other.made_folder_) {}

HomeLock::~HomeLock() {
  if (fd_ < 0) return;
  // Removed while still locked, so a start that opened the folder meanwhile
  // finds it gone and makes it again; closing then releases the lock. A start
  // that failed leaves the home as it found it: the folder goes too when this
  // lock made it and nothing else was put in it.
  ::unlink(holder_note(morva_dir_).c_str());
  if (made_folder_) ::rmdir(morva_dir_.c_str());
  ::close(fd_);
}

void HomeLock::record_port(std::uint16_t port) {
  if (fd_ >= 0) (void)write_holder(morva_dir_, port);
}

}  // namespace morva::server
