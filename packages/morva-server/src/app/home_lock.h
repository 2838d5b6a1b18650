// One server per home folder. Two servers on one home would load the same
// sessions, overwrite each other's session files, and each rewrite the agent's
// hook commands to its own port; when one stops, the hooks point at a dead
// port and the agent's events are lost. A server therefore holds an exclusive
// advisory lock on the home's ".morva" folder itself for its whole life: a
// file inside it could be swapped for a link, a folder or a file the user
// cannot open, and each of those would let a second server through. The
// kernel releases the lock when the process ends, however it ends, so a
// killed server leaves nothing stale behind.
//
// Threads: acquired and released by the thread that runs the start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

namespace morva::server {

// The file, inside ".morva", that names the lock's holder: its PID and, once
// bound, its port, as "<pid> <port>\n", so a refused start can say which
// server to stop. Only a note: whatever sits at this name, the holder
// replaces it, and a refused start that cannot read it still is refused. The
// holder removes it at its end (a killed one cannot; its note is replaced).
// A refused start names the PID and port only when that PID holds the lock:
// a note the holder could not replace is an earlier server's.
inline constexpr std::string_view kServerLockFileName = "server.lock";

class HomeLock {
 public:
  // Takes the lock of `morva_dir` (created when missing). Throws StartupError
  // naming the running server's PID and port when another process holds it.
  // A lock that cannot be taken for any other reason goes on unlocked:
  // refusing would only trade one fault for another. A file system without
  // locks is logged as a warning; a folder that cannot be made or opened is
  // not, as the save passes and the hook installer report it themselves.
  static HomeLock acquire(const std::filesystem::path& morva_dir);

  HomeLock(HomeLock&& other) noexcept;
  HomeLock& operator=(HomeLock&&) = delete;
  HomeLock(const HomeLock&) = delete;
  ~HomeLock();

  // Records the bound port for a start that will be refused; best effort.
  void record_port(std::uint16_t port);

 private:
  HomeLock(int fd, std::filesystem::path morva_dir, bool made_folder)
      : fd_(fd), morva_dir_(std::move(morva_dir)), made_folder_(made_folder) {}

  int fd_ = -1;  // -1: started unlocked
  std::filesystem::path morva_dir_;
  bool made_folder_ = false;
};

}  // namespace morva::server
