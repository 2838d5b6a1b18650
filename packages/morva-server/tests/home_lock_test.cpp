// The one-server-per-home lock within one process: the kernel's lock belongs
// to an open file, so a second acquire here meets the first as another
// process would. The cross-process orders (a running server, a killed one)
// are in packages/morva-py/tests/test_serve.py.
#include "app/home_lock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "log_capture.h"
#include "morva/server/logging.h"
#include "morva/server/run_server.h"
#include "temp_home.h"

namespace morva::server {
namespace {

namespace fs = std::filesystem;

class HomeLockTest : public ::testing::Test {
 protected:
  fs::path morva_dir() const { return home_.path() / ".morva"; }

  // The text of the refusal a second acquire meets, or none when it succeeded.
  std::optional<std::string> second_acquire_refusal() {
    try {
      HomeLock second = HomeLock::acquire(morva_dir());
      return std::nullopt;
    } catch (const StartupError& refused) {
      return std::string(refused.what());
    }
  }

  fs::path note() const { return morva_dir() / kServerLockFileName; }

  static std::string text_of(const fs::path& path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
  }

  testing::TempHome home_;
};

TEST_F(HomeLockTest, ASecondServerIsRefusedWithThePidAndPortOfTheFirst) {
  HomeLock first = HomeLock::acquire(morva_dir());
  const auto starting = second_acquire_refusal();
  ASSERT_TRUE(starting.has_value());
  EXPECT_NE(starting->find("PID " + std::to_string(::getpid())), std::string::npos) << *starting;
  EXPECT_NE(starting->find("port not bound yet"), std::string::npos) << *starting;

  first.record_port(43210);
  const auto serving = second_acquire_refusal();
  ASSERT_TRUE(serving.has_value());
  EXPECT_NE(serving->find("on port 43210 (http://127.0.0.1:43210)"), std::string::npos) << *serving;
  EXPECT_NE(serving->find(morva_dir().string()), std::string::npos) << *serving;
}

TEST_F(HomeLockTest, TheLockEndsWithItsHolderAndTheNextServerStarts) {
  { HomeLock first = HomeLock::acquire(morva_dir()); }
  // The lock made ".morva" and put nothing else in it: the home is as before.
  EXPECT_FALSE(fs::exists(morva_dir()));
  EXPECT_EQ(second_acquire_refusal(), std::nullopt);
  // A moved-from lock releases nothing: the moved-to one still holds.
  HomeLock held = HomeLock::acquire(morva_dir());
  HomeLock moved(std::move(held));
  EXPECT_TRUE(second_acquire_refusal().has_value());
}

TEST_F(HomeLockTest, AFolderThatCannotBeMadeStartsUnlocked) {
  // ".morva" is a file: the start goes on (and warns) instead of failing.
  std::ofstream(morva_dir()) << "not a folder";
  HomeLock first = HomeLock::acquire(morva_dir());
  EXPECT_EQ(second_acquire_refusal(), std::nullopt);
}

// Whatever a stray program, an earlier start with sudo or the user left at
// the note's name, the lock holds and the note names the holder again.
TEST_F(HomeLockTest, WhatSitsAtTheNotesNameDoesNotLetASecondServerThrough) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& note, const fs::path& home)> place;
    bool names_holder;      // false: the note cannot be replaced and the refusal says so
    bool needs_permissions;  // root writes whatever the mode says
  };
  const Case cases[] = {
      {"dangling link", [](const fs::path& note, const fs::path& home) { fs::create_symlink(home / "nowhere", note); },
       true, false},
      {"link to a file elsewhere",
       [](const fs::path& note, const fs::path& home) {
         std::ofstream(home / "elsewhere.txt") << "keep";
         fs::create_symlink(home / "elsewhere.txt", note);
       },
       true, false},
      {"FIFO", [](const fs::path& note, const fs::path&) { ASSERT_EQ(::mkfifo(note.c_str(), 0600), 0); }, true, false},
      {"file the user cannot write",
       [](const fs::path& note, const fs::path&) {
         std::ofstream(note) << "1 2\n";
         fs::permissions(note, fs::perms::owner_read);
       },
       true, true},
      {"folder",
       [](const fs::path& note, const fs::path&) {
         fs::create_directory(note);
         std::ofstream(note / "inside") << "x";
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_permissions && ::geteuid() == 0) continue;
    fs::create_directories(morva_dir());
    c.place(note(), home_.path());
    testing::LogCapture log(kServerLogTarget);
    {
      HomeLock first = HomeLock::acquire(morva_dir());
      const auto refused = second_acquire_refusal();
      ASSERT_TRUE(refused.has_value());
      if (c.names_holder) {
        EXPECT_NE(refused->find("PID " + std::to_string(::getpid()) + ","), std::string::npos) << *refused;
        EXPECT_TRUE(log.take_warnings().empty());
      } else {
        EXPECT_NE(refused->find("PID and port unknown: " + note().string()), std::string::npos) << *refused;
        const auto warnings = log.take_warnings();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(note().string()), std::string::npos) << warnings[0];
      }
    }
    EXPECT_EQ(second_acquire_refusal(), std::nullopt);
    if (fs::exists(home_.path() / "elsewhere.txt")) {
      EXPECT_EQ(text_of(home_.path() / "elsewhere.txt"), "keep");
    }
    fs::remove_all(morva_dir());
    fs::remove(home_.path() / "elsewhere.txt");
  }
}

// A holder that cannot replace the note (an immutable file, a read-only
// folder it can still lock) leaves an earlier server's there: the refusal
// names a PID and port only from a note of the process holding the lock.
TEST_F(HomeLockTest, TheRefusalNamesOnlyTheProcessThatHoldsTheLock) {
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string holder = std::to_string(::getpid());
  struct Case {
    std::string name;
    std::string note;
    std::string says;  // in the refusal
  };
  const std::string unknown = "PID and port unknown: " + note().string() + " does not name them";
  const Case cases[] = {
      {"PID 1: alive, holds nothing", "1 2\n", unknown},
      {"a dead PID", std::to_string(dead) + " 3999\n", unknown},
      {"a PID past any process", "99999999999 3999\n", unknown},
      {"a negative PID", "-" + holder + " 3999\n", unknown},
      {"garbage", "x\x01 y\n", unknown},
      {"empty", "", unknown},
      {"the holder", holder + " 43210\n", "PID " + holder + ", on port 43210 (http://127.0.0.1:43210)"},
      {"the holder, starting", holder + " 0\n", "PID " + holder + ", still starting, port not bound yet"},
  };
  HomeLock first = HomeLock::acquire(morva_dir());
  for (const Case& c : cases) {
    std::ofstream(note(), std::ios::trunc) << c.note;
    const auto refused = second_acquire_refusal();
    ASSERT_TRUE(refused.has_value()) << c.name;
    EXPECT_NE(refused->find("(" + c.says + ")"), std::string::npos) << c.name << ": " << *refused;
  }
}

TEST_F(HomeLockTest, AMorvaFolderReachedThroughALinkIsLockedAsTheFolder) {
  fs::create_directory(home_.path() / "real");
  fs::create_symlink(home_.path() / "real", morva_dir());
  HomeLock first = HomeLock::acquire(morva_dir());
  EXPECT_TRUE(second_acquire_refusal().has_value());
  // The same folder by its own name is the same lock.
  EXPECT_THROW(HomeLock::acquire(home_.path() / "real"), StartupError);
}

TEST_F(HomeLockTest, AReadOnlyMorvaFolderStartsWithoutAWarning) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder";
  fs::create_directories(morva_dir());
  fs::permissions(morva_dir(), fs::perms::owner_read | fs::perms::owner_exec);
  testing::LogCapture log(kServerLogTarget);
  EXPECT_NO_THROW({ HomeLock first = HomeLock::acquire(morva_dir()); });
  EXPECT_TRUE(log.take_warnings().empty());
  fs::permissions(morva_dir(), fs::perms::owner_all);
}

TEST_F(HomeLockTest, ServersOnDifferentHomesDoNotMeet) {
  HomeLock first = HomeLock::acquire(morva_dir());
  testing::TempHome other;
  EXPECT_NO_THROW(HomeLock::acquire(other.path() / ".morva"));
}

}  // namespace
}  // namespace morva::server
