// The one-server-per-home lock within one process: the kernel's lock belongs
// to an open file, so a second acquire here meets the first as another
// process would. The cross-process orders (a running server, a killed one)
// are in packages/morva-py/tests/test_serve.py.
#include "app/home_lock.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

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

TEST_F(HomeLockTest, ServersOnDifferentHomesDoNotMeet) {
  HomeLock first = HomeLock::acquire(morva_dir());
  testing::TempHome other;
  EXPECT_NO_THROW(HomeLock::acquire(other.path() / ".morva"));
}

}  // namespace
}  // namespace morva::server
