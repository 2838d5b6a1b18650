// A process killed while it saves must leave every session file either in its
// old or its new complete form: a child saves 1,000 sessions in a loop and is
// killed with SIGKILL at random moments.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "session/files.h"
#include "base/run_to_completion.h"
#include "temp_home.h"

namespace morva::server {
namespace {

namespace fs = std::filesystem;

constexpr int kSessions = 1000;
constexpr int kEventsPerSession = 20;
constexpr int kKills = 20;

// Runs in the child: saves forever, each pass with different file sizes so a
// file cut short cannot pass for a complete one.
[[noreturn]] void save_forever() {
  SessionStore store;
  {
    for (int i = 0; i < kSessions; ++i) {
      Session s = Session::create("session-" + std::to_string(i), "", "solo", "solo");
      for (int e = 0; e < kEventsPerSession; ++e) {
        s.events.push_back(events::ThinkingDelta{"agent", "thought " + std::to_string(e),
                                                 Timestamp::from_civil(2024, 1, 1, 0, 0, e)});
      }
      store.put(std::move(s));
    }
  }
  for (std::uint64_t pass = 0;; ++pass) {
    for (const SessionHandle& stored : store.list()) {
      auto s = stored->write_blocking();
      s->event_count = pass;
      s->task.assign(pass % 500, 'x');
    }
    run_to_completion(save_sessions(store));
  }
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every session file parses, holds all its events and loads.
void expect_every_file_whole(const fs::path& dir, int kill) {
  if (!fs::exists(dir)) return;
  std::uint64_t json_files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    ++json_files;
    auto doc = parse_json(slurp(entry.path()));
    ASSERT_TRUE(doc) << "kill " << kill << ": " << entry.path().filename() << " is cut short";
    EXPECT_EQ((*doc)["events"].size(), std::size_t(kEventsPerSession)) << "kill " << kill;
  }
  SessionStore store;
  EXPECT_EQ(run_to_completion(load_sessions(store)), json_files) << "kill " << kill;
}

// The moments of the kills are random; MORVA_KILL_SEED replays a run whose
// seed a failure printed.
std::uint32_t kill_seed() {
  if (const char* text = std::getenv("MORVA_KILL_SEED"); text != nullptr && text[0] != '\0') {
    return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
  }
  return std::random_device{}();
}

TEST(SessionFilesKill, EveryFileIsOldOrNewAfterSigkill) {
  testing::TempHome home;
  const std::uint32_t seed = kill_seed();
  std::printf("kill moments drawn with MORVA_KILL_SEED=%u\n", static_cast<unsigned>(seed));
  std::fflush(stdout);
  SCOPED_TRACE("MORVA_KILL_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);

  // How long one pass takes here, so the kills spread over whole passes.
  const auto started = std::chrono::steady_clock::now();
  {
    SessionStore probe;
    for (int i = 0; i < kSessions; ++i) {
      probe.put(Session::create("probe-" + std::to_string(i), "", "solo", "solo"));
    }
    run_to_completion(save_sessions(probe));
    fs::remove_all(home.sessions());
  }
  const auto pass_us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  std::uniform_int_distribution<long> delay_us(pass_us / 4, 3 * pass_us + 1000);

  for (int kill = 0; kill < kKills; ++kill) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) save_forever();
    ::usleep(static_cast<useconds_t>(delay_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself";
    expect_every_file_whole(home.sessions(), kill);
  }

  // The next pass clears what the killed passes left behind.
  run_to_completion(save_sessions(SessionStore()));
  for (const auto& entry : fs::directory_iterator(home.sessions())) {
    EXPECT_EQ(entry.path().extension(), ".json") << entry.path().filename();
  }
}

}  // namespace
}  // namespace morva::server
