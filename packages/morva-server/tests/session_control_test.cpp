/*
 * Drives pause and resume requests through a session's bounded control channel, and checks how
 * deletion reaches the store, the cancellation watch, the live event stream and the session files.
 * The pause and resume helpers find a session, hold its read lock, and offer a request to it, or
 * pass nullptr for an unknown id. run, save and load drive coroutines to completion on the calling
 * thread. ControlledSession keeps the receiving ends of a session's control and cancellation
 * channels, so tests can take queued actions and see cancellation. DeletionFiles works under a
 * temporary home and checks which files save, load and delete_session_everywhere leave behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "base/run_to_completion.h"
#include "morva/server/logging.h"
#include "session/files.h"
#include "session/session.h"
#include "session/store.h"
#include "views/sessions.h"
#include "temp_home.h"

namespace morva::server {
namespace {

namespace fs = std::filesystem;

// The request is offered while the session's read lock is held; an unknown id gets nullptr, which
// the tests show is answered with {"error":"session not found"}.
Json pause(const SessionStore& store, std::string_view id) {
  const SessionHandle found = store.find(std::string(id));
  return found ? offer_control_request(&*found->read_blocking(), id, ControlRequest::Pause)
               : offer_control_request(nullptr, id, ControlRequest::Pause);
}
Json resume(const SessionStore& store, std::string_view id) {
  const SessionHandle found = store.find(std::string(id));
  return found ? offer_control_request(&*found->read_blocking(), id, ControlRequest::Resume)
               : offer_control_request(nullptr, id, ControlRequest::Resume);
}

// Runs the coroutine to completion on the calling thread and returns its result, so tests stay
// synchronous.
Json run(boost::asio::awaitable<Json> task) { return run_to_completion(std::move(task)); }
void save(const SessionStore& store) { run_to_completion(save_sessions(store)); }
std::uint64_t load(const SessionStore& store) { return run_to_completion(load_sessions(store)); }

class ControlledSession : public ::testing::Test {
 protected:
  // A fresh session whose control and cancellation channels are ones the
  // test holds the receiving sides of.
  ControlledSession() {
    // The channel holds kSessionControlCapacity actions; the tests below show 64 fit before
    // requests are refused.
    auto control = bounded_channel<InterventionAction>(kSessionControlCapacity);
    auto cancel = watch_channel<bool>(false);
    // Optional only because the receivers exist once the channels are made in the constructor
    // body.
    control_rx_.emplace(std::move(control.second));
    cancel_rx_.emplace(std::move(cancel.second));
    // The sending ends move into the session, so only the session can send to the receivers the
    // fixture keeps.
    store_.put(Session::create("s1", "task", "solo", "solo", std::move(control.first), std::move(cancel.first)));
  }
  SessionStore store_;
  std::optional<BoundedReceiver<InterventionAction>> control_rx_;
  std::optional<WatchReceiver<bool>> cancel_rx_;
};

TEST_F(ControlledSession, SixtyFourQueuedThenFullUntilOneIsTaken) {
  // Alternates pause and resume to fill the channel with 64 actions; nothing receives, so each one
  // stays queued.
  for (int i = 0; i < 64; ++i) {
    const Json answer = i % 2 ? resume(store_, "s1") : pause(store_, "s1");
    const char* key = i % 2 ? "resumed" : "paused";
    ASSERT_EQ(answer, Json::object({{key, "s1"}, {"status", "ok"}})) << i;
  }
  // The 65th request of either kind is refused as channel_full, and it names the session all the
  // same.
  EXPECT_EQ(to_json_compact(pause(store_, "s1")), R"({"paused":"s1","status":"channel_full"})");
  EXPECT_EQ(to_json_compact(resume(store_, "s1")), R"({"resumed":"s1","status":"channel_full"})");
  // Taking one action frees exactly one slot: one more request goes, and the next is refused
  // again.
  ASSERT_TRUE(control_rx_->try_recv());
  EXPECT_EQ(to_json_compact(resume(store_, "s1")), R"({"resumed":"s1","status":"ok"})");
  EXPECT_EQ(pause(store_, "s1").at("status"), "channel_full");
}

TEST_F(ControlledSession, ActionsCarryTheirContentAndLeaveTheSessionAsItWas) {
  store_.find("s1")->write_blocking()->status = SessionStatus::Running;
  pause(store_, "s1");
  pause(store_, "s1");
  resume(store_, "s1");
  // Actions come out in the order they were offered: pause, pause, resume.
  auto first = control_rx_->try_recv();
  auto second = control_rx_->try_recv();
  auto third = control_rx_->try_recv();
  ASSERT_TRUE(first && second && third);
  const auto* a = std::get_if<actions::Pause>(&first->value);
  const auto* b = std::get_if<actions::Pause>(&second->value);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->reason, "user requested pause");
  EXPECT_NE(a->checkpoint_id, b->checkpoint_id) << "a fresh id per request";
  EXPECT_TRUE(std::holds_alternative<actions::Resume>(third->value));
  EXPECT_EQ(store_.find("s1")->read_blocking()->status, SessionStatus::Running);
}

TEST_F(ControlledSession, TwoHundredConcurrentPausesQueueExactlySixtyFour) {
  // 8 threads each send 25 pauses, 200 in all; nothing receives, so exactly 64 succeed and the
  // other 136 find the channel full.
  std::atomic<int> ok{0}, full{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        const Json answer = pause(store_, "s1");
        (answer.at("status") == "ok" ? ok : full)++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 64);
  EXPECT_EQ(full.load(), 136);
}

TEST_F(ControlledSession, DeletionSignalsCancellationAndEndsTheLiveStream) {
  // Subscribes before the deletion, so the stream can be checked to end because of it.
  auto stream = store_.find("s1")->read_blocking()->events_tx.subscribe();
  EXPECT_EQ(run(delete_session_everywhere(store_, "s1")), Json::object({{"deleted", "s1"}}));
  // The watch reads true, and has_changed shows the receiver has not yet seen the update.
  EXPECT_TRUE(cancel_rx_->borrow());
  EXPECT_TRUE(cancel_rx_->has_changed());
  EXPECT_TRUE(stream.try_recv().is_closed());
  // A new session under the same id is another channel: the old stream stays closed.
  auto fresh = Session::create("s1", "again", "solo", "solo");
  // send reports 0 receivers: the old subscriber does not belong to the new session's channel.
  EXPECT_EQ(fresh.events_tx.send(events::Started{"a", "t", Timestamp{}}), 0u);
  store_.put(std::move(fresh));
  EXPECT_TRUE(stream.try_recv().is_closed());
  EXPECT_TRUE((store_.find("s1") != nullptr));
}

TEST(SessionControl, UnknownIdsAndSessionsWithoutConsumers) {
  testing::TempHome home;
  SessionStore store;
  // Created without channels whose receivers anyone holds, so requests to it cannot be queued.
  store.put(Session::create("plain", "", "solo", "solo"));
  EXPECT_EQ(to_json_compact(pause(store, "nope")), R"({"error":"session not found"})");
  EXPECT_EQ(to_json_compact(resume(store, "nope")), R"({"error":"session not found"})");
  // Nothing consumes a plain session's control channel: refused as closed.
  EXPECT_EQ(to_json_compact(pause(store, "plain")), R"({"paused":"plain","status":"channel_full"})");
  EXPECT_EQ(to_json_compact(resume(store, "plain")), R"({"resumed":"plain","status":"channel_full"})");

  // Deleting an unknown id still answers "deleted", and repeating it changes nothing in the store.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(to_json_compact(run(delete_session_everywhere(store, "nope"))), R"({"deleted":"nope"})");
  }
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(to_json_compact(run(delete_session_everywhere(store, "plain"))), R"({"deleted":"plain"})");
  EXPECT_TRUE((store.size() == 0));
}

// ---- deletion and the session files ---------------------------------------

class DeletionFiles : public ::testing::Test {
 protected:
  void add(std::string id) {
    store_.put(Session::create(std::move(id), "", "solo", "solo"));
  }
  // The file names now in the sessions folder, without their paths.
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(home_.sessions())) {
      out.insert(entry.path().filename().string());
    }
    return out;
  }
  // A session file with only an id and a task, under any file name, standing in for a copy the
  // server did not write.
  void write(const std::string& name, const std::string& id, const std::string& task) {
    fs::create_directories(home_.sessions());
    std::ofstream(home_.sessions() / name)
        << Json::object({{"id", id}, {"task", task}}).dump();
  }
  testing::TempHome home_;
  SessionStore store_;
};

TEST_F(DeletionFiles, EveryKindOfIdLosesItsFileAndStaysGone) {
  const std::string long_id(300, 'x');
  // A plain id, one with a slash and one 300 bytes long: session_file_name must map each to a file
  // that deletion finds.
  for (const std::string& id : {std::string("plain"), std::string("a/b"), long_id}) add(id);
  add("keep");
  save(store_);
  EXPECT_EQ(files().size(), 4u);
  for (const std::string& id : {std::string("plain"), std::string("a/b"), long_id}) {
    run(delete_session_everywhere(store_, id));
    // The file must be gone at once, not only at the next save.
    EXPECT_FALSE(fs::exists(home_.sessions() / session_file_name(id))) << id.substr(0, 10);
  }
  // A save after the deletions must not write the deleted sessions back.
  save(store_);
  EXPECT_EQ(files(), (std::set<std::string>{"keep.json"}));
  SessionStore reloaded;
  EXPECT_EQ(load(reloaded), 1u);
}

TEST_F(DeletionFiles, StrayCopyLosesAtStartAndAfterASaveAndGoesWithTheSession) {
  write("s1.json", "s1", "fresh");
  write("copy.json", "s1", "stale");
  // Both files are read, but the store keeps one session for s1, and it is the one from s1.json.
  ASSERT_EQ(load(store_), 2u);
  EXPECT_EQ(store_.find("s1")->read_blocking()->task, "fresh");
  // The save rewrites s1.json from the store, so a reload still sees "fresh" and not the stale
  // copy.
  save(store_);
  SessionStore again;
  load(again);
  EXPECT_EQ(again.find("s1")->read_blocking()->task, "fresh") << "the save did not take the copy's data";

  run(delete_session_everywhere(store_, "s1"));
  // Deleting the session removes its own file and the stray copy naming the same id.
  EXPECT_TRUE(files().empty());
}

TEST_F(DeletionFiles, SessionLoadedFromAnotherNameTakesThatFileAlong) {
  write("backup.json", "s2", "only copy");
  load(store_);
  // The save writes s2.json beside backup.json, the file the session was loaded from.
  save(store_);
  EXPECT_EQ(files(), (std::set<std::string>{"backup.json", "s2.json"}));
  run(delete_session_everywhere(store_, "s2"));
  EXPECT_TRUE(files().empty());
}

TEST_F(DeletionFiles, UnknownIdTouchesNoFile) {
  write("ghost.json", "ghost", "not in the store");
  // The store does not hold "ghost", so no file is removed, even one named after that id.
  run(delete_session_everywhere(store_, "ghost"));
  EXPECT_EQ(files(), (std::set<std::string>{"ghost.json"}));
}

TEST_F(DeletionFiles, AFileThatCannotBeRemovedIsLoggedAndTheAnswerStands) {
  add("locked");
  save(store_);
  // A folder under the file's name: unlink fails with something other than
  // "no such file".
  fs::remove(home_.sessions() / "locked.json");
  // With a folder at that path, removing the file fails, and the failure is not "no such file".
  fs::create_directories(home_.sessions() / "locked.json" / "inner");

  // Keeps the last 10 records sent to the session files' logger, replacing any logger already
  // registered under that name.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10);
  spdlog::drop(std::string(kSessionFilesLogTarget));
  auto logger = std::make_shared<spdlog::logger>(std::string(kSessionFilesLogTarget), sink);
  spdlog::register_logger(logger);
  EXPECT_EQ(run(delete_session_everywhere(store_, "locked")), Json::object({{"deleted", "locked"}}));
  // Dropped again so that later tests do not log into this sink.
  spdlog::drop(std::string(kSessionFilesLogTarget));

  const auto events = sink->last_raw();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, spdlog::level::warn);
  const std::string text(events[0].payload.data(), events[0].payload.size());
  // rfind from position 0 returns 0 only when the text starts with that prefix.
  EXPECT_EQ(text.rfind("Could not remove session file file=locked.json error=", 0), 0u) << text;
}

TEST_F(DeletionFiles, DeletionRacingSavePassesNeverLeavesTheFileBehind) {
  // 500 saved sessions, so a save that runs alongside has many files to walk.
  for (int i = 0; i < 500; ++i) add("s" + std::to_string(i));
  save(store_);
  for (int round = 0; round < 50; ++round) {
    const std::string victim = "s" + std::to_string(round);
    {
      // The victim and 49 others change, so the racing pass walks all 500
      // and writes the victim among 50 (every file synced each round would
      // make the test slow, not sharper).
      for (int i = round; i < round + 50; ++i) {
        store_.find("s" + std::to_string(i))->write_blocking()->task = "round " + std::to_string(round);
      }
    }
    // The deletion runs on its own loop while a save runs on another thread, so the two
    // interleave.
    boost::asio::io_context io;
    auto deleted = boost::asio::co_spawn(io, delete_session_everywhere(store_, victim),
                                         boost::asio::use_future);
    std::thread saver([&] { save(store_); });
    io.run();
    saver.join();
    deleted.get();
    // Whichever order the two finish in, the victim's file must not be left on disk.
    ASSERT_FALSE(fs::exists(home_.sessions() / (victim + ".json"))) << round;
  }
  save(store_);
  // 50 victims deleted out of 500 leaves 450 files, with s0 through s49 gone and the rest kept.
  EXPECT_EQ(files().size(), 450u);
  EXPECT_TRUE(fs::exists(home_.sessions() / "s499.json"));
  EXPECT_FALSE(fs::exists(home_.sessions() / "s49.json"));
}

TEST_F(DeletionFiles, SameIdCreatedJustAfterKeepsItsFile) {
  add("again");
  save(store_);
  run(delete_session_everywhere(store_, "again"));
  // Added again right after the deletion; the next save must write its file again.
  add("again");
  save(store_);
  EXPECT_EQ(files(), (std::set<std::string>{"again.json"}));
}

}  // namespace
}  // namespace morva::server
