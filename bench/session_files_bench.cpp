// The save pass that follows a start, over a folder of saved sessions.
//
// N sessions (default 10,000) of 20 events each are written into a fresh
// home folder in the server's own form. A store then loads them, as a start does, and one pass runs:
// the stop right after a start. Beside it, every session is changed and one
// pass runs: what each such stop cost while the loaded files did not count as
// saved (each file written and made durable). The figures: the time of each
// pass, the files each one replaced (by inode), and the ratio.
//
// Usage: session_files_bench [sessions]
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/run_to_completion.h"
#include "session/files.h"

namespace {

using namespace morva;
using namespace morva::server;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr int kEventsPerSession = 20;

std::map<std::string, ino_t> inodes(const fs::path& dir) {
  std::map<std::string, ino_t> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    struct stat st {};
    ::stat(entry.path().c_str(), &st);
    out[entry.path().filename().string()] = st.st_ino;
  }
  return out;
}

std::size_t replaced(const std::map<std::string, ino_t>& before, const std::map<std::string, ino_t>& after) {
  std::size_t count = 0;
  for (const auto& [name, inode] : after) {
    auto it = before.find(name);
    if (it == before.end() || it->second != inode) ++count;
  }
  return count;
}

template <class Step>
double seconds_of(Step step) {
  const auto started = SteadyClock::now();
  step();
  return std::chrono::duration<double>(SteadyClock::now() - started).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 10'000;
  std::string pattern = (fs::temp_directory_path() / "morva-bench-home-XXXXXX").string();
  const fs::path home = ::mkdtemp(pattern.data());
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("USERPROFILE");
  const fs::path dir = sessions_dir();

  {
    // Written as a previous server left them, not by a pass of this process,
    // which would remember what it wrote.
    fs::create_directories(dir);
    for (int i = 0; i < sessions; ++i) {
      Session s = Session::create("session-" + std::to_string(i), "a task", "solo", "solo");
      for (int e = 0; e < kEventsPerSession; ++e) {
        s.events.push_back(events::ThinkingDelta{"agent", "thought " + std::to_string(e),
                                                 Timestamp::from_civil(2024, 1, 1, 0, 0, e)});
      }
      std::ofstream(dir / session_file_name(s.id), std::ios::binary) << session_file_text(s);
    }
  }

  SessionStore store;
  std::uint64_t loaded = 0;
  const double load_s = seconds_of([&] { loaded = run_to_completion(load_sessions(store)); });
  auto before = inodes(dir);
  const double stop_s = seconds_of([&] { run_to_completion(save_sessions(store)); });
  auto after = inodes(dir);
  const std::size_t stop_replaced = replaced(before, after);

  for (const SessionHandle& stored : store.list()) ++stored->write_blocking()->event_count;
  before = std::move(after);
  const double changed_s = seconds_of([&] { run_to_completion(save_sessions(store)); });
  const std::size_t changed_replaced = replaced(before, inodes(dir));

  std::printf("sessions %d, loaded %llu in %.3f s\n", sessions, static_cast<unsigned long long>(loaded), load_s);
  std::printf("%-34s %10s %10s\n", "pass", "seconds", "replaced");
  std::printf("%-34s %10.3f %10zu\n", "stop right after the start", stop_s, stop_replaced);
  std::printf("%-34s %10.3f %10zu\n", "every session changed", changed_s, changed_replaced);
  std::printf("ratio %.4f (target: at most 0.1, and nothing replaced)\n", stop_s / changed_s);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
