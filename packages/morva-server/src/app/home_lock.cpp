#include "app/home_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/hooks/private_files.h"
#include "morva/server/logging.h"
#include "morva/server/run_server.h"

namespace morva::server {
namespace {

namespace fs = std::filesystem;

// The holder writes a few dozen bytes; anything longer is not ours.
constexpr std::size_t kHolderTextLimit = 64;

std::string error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// "<pid> <port>" as the holder wrote it; a port of 0 or a missing one means
// the holder has not bound yet.
struct Holder {
  long pid = 0;
  unsigned port = 0;
};

Holder read_holder(int fd) {
  char text[kHolderTextLimit];
  const ssize_t size = ::pread(fd, text, sizeof text, 0);
  Holder holder;
  if (size <= 0) return holder;
  const char* const end = text + size;
  auto [after_pid, pid_error] = std::from_chars(text, end, holder.pid);
  if (pid_error != std::errc() || after_pid == end || *after_pid != ' ') return Holder{};
  (void)std::from_chars(after_pid + 1, end, holder.port);
  return holder;
}

std::string refusal(const fs::path& morva_dir, const Holder& holder) {
  const std::string who = holder.pid > 0 ? fmt::format("PID {}", holder.pid) : std::string("PID unknown");
  const std::string where = holder.port > 0 ? fmt::format("on port {} (http://127.0.0.1:{})", holder.port, holder.port)
                                            : std::string("still starting, port not bound yet");
  return fmt::format(
      "Another Morva server is already running for {} ({}, {}). Stop it before starting another: two servers on "
      "one home folder overwrite each other's session files and agent hooks",
      morva_dir.string(), who, where);
}

void write_holder(int fd, std::uint16_t port) {
  const std::string text = fmt::format("{} {}\n", ::getpid(), port);
  // The file is read only by a refused start: a short write costs a vaguer
  // message, nothing more.
  if (::ftruncate(fd, 0) == 0) (void)::pwrite(fd, text.data(), text.size(), 0);
}

// Opening and locking races with a holder removing the file at its stop; a
// few rounds always win it.
constexpr int kOpenAttempts = 8;

bool names_same_file(int fd, const fs::path& path) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

void warn_unlocked(const fs::path& path, int error) {
  log_event(LogLevel::Warning, kServerLogTarget, "Could not lock the home folder; a second server on it is not refused",
            {{"path", path.string()}, {"error", error_text(error)}});
}

}  // namespace

HomeLock HomeLock::acquire(const fs::path& morva_dir) {
  std::error_code ignored;
  const bool made_folder = !fs::exists(morva_dir, ignored);
  const fs::path path = morva_dir / kServerLockFileName;
  // A folder that cannot be made holds no sessions and no hooks either; the
  // save passes and the hook installer say so, each about its own files.
  if (hooks::create_private_directories(morva_dir)) return HomeLock(-1, {}, false);
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    // No O_TRUNC: the holder's text must survive a refused start's open.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
      const int error = errno;
      // Read-only like the folder it is in: saving fails as well and says so.
      if (error != EACCES && error != EROFS) warn_unlocked(path, error);
      return HomeLock(-1, {}, false);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EWOULDBLOCK) {
        const Holder holder = read_holder(fd);
        ::close(fd);
        throw StartupError(refusal(morva_dir, holder));
      }
      ::close(fd);
      warn_unlocked(path, error);
      return HomeLock(-1, {}, false);
    }
    // A holder that stopped between our open and our lock removed the file:
    // the lock we hold is then on a name nobody else will open. Open again.
    if (names_same_file(fd, path)) {
      write_holder(fd, 0);
      return HomeLock(fd, morva_dir, made_folder);
    }
    ::close(fd);
  }
  warn_unlocked(path, EAGAIN);
  return HomeLock(-1, {}, false);
}

HomeLock::HomeLock(HomeLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), morva_dir_(std::move(other.morva_dir_)), made_folder_(other.made_folder_) {}

HomeLock::~HomeLock() {
  if (fd_ < 0) return;
  // Removed while still locked, so a start that opened it meanwhile sees the
  // name gone and opens again; closing then releases the lock. A start that
  // failed leaves the home as it found it: the folder goes too when this lock
  // made it and nothing else was put in it.
  ::unlink((morva_dir_ / kServerLockFileName).c_str());
  ::close(fd_);
  if (made_folder_) ::rmdir(morva_dir_.c_str());
}

void HomeLock::record_port(std::uint16_t port) {
  if (fd_ >= 0) write_holder(fd_, port);
}

}  // namespace morva::server
