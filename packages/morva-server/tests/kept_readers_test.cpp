// What answers keep alive of the kept events stays counted: entries a list
// drops (a trim, the cap, a deletion) while an answer still points to them
// stay charged until the answer lets them go, and past the budget the oldest
// reader holding such entries gives them up, its answer ended without a
// clean end, before any kept event goes for it. Each reader kind (audit
// trail, replay, analysis) is run through every scenario.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analysis/report_stream.h"
#include "analysis/session_analysis.h"
#include "base/run_to_completion.h"
#include "base/take_progress.h"
#include "http/answer_body.h"
#include "session/kept_memory.h"
#include "session/session_lists.h"
#include "session/store.h"
#include "views/audit.h"

namespace morva::server {
namespace {

AgentEvent call(int n) {
  Json args = Json::array();
  for (int i = 0; i < 8; ++i) args.push_back(Json::array());
  return AgentEvent(
      events::ToolCallStart{"root", "Read", std::move(args), Timestamp::from_civil(2026, 1, 2, 3, 4, n % 60, 0)});
}

std::uint64_t one_event_bytes() {
  KeptEvents kept;
  kept.push_back(call(0));
  return kept.bytes();
}

// The smallest budget whose target still holds `bytes` (see
// KeptMemory::trim_target).
std::uint64_t budget_holding(std::uint64_t bytes) {
  std::uint64_t budget = bytes;
  while (KeptMemory(budget).trim_target() < bytes) ++budget;
  return budget;
}

// The answers that hold a session's kept entries while their client reads,
// with the whole text each gives for the session as it is when opened.
struct ReaderKind {
  const char* name;
  std::function<std::shared_ptr<StreamBody>(const Session&)> open;
  std::function<std::string(const Session&)> built;
};

Timestamp fixed_time() { return Timestamp::from_civil(2026, 1, 3, 0, 0, 0, 0); }

const std::vector<ReaderKind>& reader_kinds() {
  static const std::vector<ReaderKind> kinds = {
      {"audit trail", [](const Session& s) { return audit_events_body(s, s.id, {}); },
       [](const Session& s) { return to_json_compact(audit_events_json(&s, s.id, {})); }},
      {"replay", [](const Session& s) { return audit_replay_body(s, s.id); },
       [](const Session& s) { return to_json_compact(audit_replay_json(&s, s.id)); }},
      {"analysis", [](const Session& s) { return analysis_report_body(s, fixed_time); },
       [](const Session& s) { return build_analysis_report(s, fixed_time).text(); }},
  };
  return kinds;
}

// One open answer: its body and what it must send when nothing cuts it.
struct Reader {
  std::shared_ptr<StreamBody> body;
  std::string expected;
  // Every frame until the body ends or aborts; the kind it stopped with.
  BodyPoll::Kind drain(std::string* sent = nullptr) {
    for (;;) {
      BodyPoll next = body->poll(StreamBody::Clock::now());
      if (next.kind != BodyPoll::Kind::Frame) return next.kind;
      if (sent) *sent += next.frame.text();
    }
  }
};

// A store of a small events budget with verbs for the scenarios; every event
// costs the same, so the account reads in events.
class KeptReaders {
 public:
  explicit KeptReaders(const ReaderKind& kind, std::uint64_t budget_events = 1'000)
      : kind_(kind), event_(one_event_bytes()), store_(budget_holding(budget_events * event_)) {}

  void post(const std::string& id, int count) {
    if (!store_.find(id)) store_.put(Session::create(id, "task", "agent", "default"));
    {
      auto session = store_.find(id)->write_blocking();
      for (int i = 0; i < count; ++i) store_event(*session, call(i), std::nullopt);
      session->event_count += count;
    }
    // As ingest does after each store.
    if (store_.kept_over_budget()) run_to_completion(store_.keep_events_within_budget());
  }
  Reader open(const std::string& id) {
    auto session = store_.find(id)->read_blocking();
    return Reader{kind_.open(*session), kind_.built(*session)};
  }
  // The session's oldest events go, as the cap drops them.
  void drop_oldest(const std::string& id, int count) {
    auto session = store_.find(id)->write_blocking();
    for (int i = 0; i < count; ++i) session->events.pop_front();
  }
  void remove(const std::string& id) { store_.remove(id); }
  std::size_t kept(const std::string& id) { return store_.find(id)->read_blocking()->events.size(); }

  // The account, in events.
  std::uint64_t held() const { return store_.kept_memory().held() / event_; }
  std::uint64_t left_behind() const { return store_.kept_memory().left_behind() / event_; }
  std::size_t readers() const { return store_.kept_memory().readers(); }
  bool exact() const {
    return store_.kept_memory().held() % event_ == 0 && store_.kept_memory().left_behind() % event_ == 0;
  }

 private:
  const ReaderKind& kind_;
  const std::uint64_t event_;
  SessionStore store_;
};

// ---- what a reader keeps alive stays charged ---------------------------------------

TEST(KeptReaders, EntriesAListDropsStayChargedWhileAReaderHoldsThem) {
  struct Case {
    const char* name;
    std::function<void(KeptReaders&)> take_away;  // from the session "s" of 10 events
    std::uint64_t held_meanwhile, left_meanwhile;
  };
  const Case cases[] = {
      {"the oldest dropped", [](KeptReaders& t) { t.drop_oldest("s", 4); }, 10, 4},
      {"dropped and replaced by newer", [](KeptReaders& t) { t.drop_oldest("s", 4), t.post("s", 4); }, 14, 4},
      {"the session deleted", [](KeptReaders& t) { t.remove("s"); }, 10, 10},
  };
  for (const ReaderKind& kind : reader_kinds()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ": " + c.name);
      KeptReaders t(kind);
      t.post("s", 10);
      Reader reader = t.open("s");
      c.take_away(t);
      EXPECT_EQ(t.held(), c.held_meanwhile);
      EXPECT_EQ(t.left_behind(), c.left_meanwhile);
      ASSERT_TRUE(t.exact());
      // Read to its end: every byte as when it was opened, and what the
      // list dropped is released as the reader lets it go.
      std::string sent;
      EXPECT_EQ(reader.drain(&sent), BodyPoll::Kind::End);
      EXPECT_EQ(sent, reader.expected);
      reader.body.reset();
      EXPECT_EQ(t.held(), c.held_meanwhile - c.left_meanwhile);
      EXPECT_EQ(t.left_behind(), 0u);
      EXPECT_EQ(t.readers(), 0u);
    }
  }
}

TEST(KeptReaders, AReaderLetGoUnreadReleasesWhatItKeptAlive) {
  for (const ReaderKind& kind : reader_kinds()) {
    SCOPED_TRACE(kind.name);
    KeptReaders t(kind);
    t.post("s", 10);
    Reader first = t.open("s");
    Reader second = t.open("s");
    t.remove("s");
    EXPECT_EQ(t.held(), 10u);
    // Still held by the other: charged once, until both let go.
    first.body.reset();
    EXPECT_EQ(t.held(), 10u);
    second.body.reset();
    EXPECT_EQ(t.held(), 0u);
    EXPECT_EQ(t.left_behind(), 0u);
  }
}

// ---- past the budget the stalled reader pays --------------------------------------

TEST(KeptReaders, PastTheBudgetTheOldestReaderOfDroppedEntriesIsCutBeforeAnyKeptEventGoes) {
  for (const ReaderKind& kind : reader_kinds()) {
    SCOPED_TRACE(kind.name);
    KeptReaders t(kind, 25);
    t.post("old", 10);
    Reader oldest = t.open("old");
    t.post("mid", 10);
    Reader newer = t.open("mid");
    t.post("live", 4);
    Reader untouched = t.open("live");  // holds nothing any list dropped
    t.remove("old");
    t.remove("mid");
    EXPECT_EQ(t.held(), 24u);
    // Over the budget: the oldest reader holding dropped entries gives them
    // up, at once (it is never pulled again), and that is enough.
    t.post("live", 4);
    EXPECT_EQ(t.held(), 18u);
    EXPECT_EQ(t.left_behind(), 10u);
    EXPECT_EQ(t.kept("live"), 8u) << "a kept event went while a reader could pay";
    EXPECT_EQ(oldest.drain(), BodyPoll::Kind::Abort);
    for (Reader* whole : {&newer, &untouched}) {
      std::string sent;
      EXPECT_EQ(whole->drain(&sent), BodyPoll::Kind::End);
      EXPECT_EQ(sent, whole->expected);
    }
    newer.body.reset();
    EXPECT_EQ(t.held(), 8u);
  }
}

// Which of two readers holding dropped entries is cut follows how far each
// one's client kept up, not which was opened first: one that keeps taking
// goes last.
TEST(KeptReaders, PastTheBudgetTheReaderWhoseClientKeptUpLeastFarIsCutFirst) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    seconds first_kept_up, later_kept_up;  // beyond when each was opened
    bool first_cut;
  };
  const Case cases[] = {
      {"the first opened keeps taking: the later one, which took nothing, is cut", seconds(60), seconds(0), false},
      {"both take, the later one further: the first is cut", seconds(30), seconds(60), true},
      {"neither took anything: the one behind since earlier is cut", seconds(0), seconds(0), true},
  };
  // Its client took `for` worth of bytes at the least rate.
  auto kept_up = [](Reader& reader, seconds by) {
    reader.body->progress()->took(kMinTakeRate * static_cast<std::uint64_t>(by.count()),
                                  StreamBody::Clock::now() + by);
  };
  for (const ReaderKind& kind : reader_kinds()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ": " + c.name);
      KeptReaders t(kind, 25);
      t.post("first", 10);
      Reader first = t.open("first");
      t.post("later", 10);
      Reader later = t.open("later");
      kept_up(first, c.first_kept_up);
      kept_up(later, c.later_kept_up);
      t.post("live", 4);
      t.remove("first");
      t.remove("later");
      // Over the budget: one reader's dropped entries are enough.
      t.post("live", 4);
      EXPECT_EQ(t.held(), 18u);
      EXPECT_EQ(t.kept("live"), 8u);
      Reader& cut = c.first_cut ? first : later;
      Reader& whole = c.first_cut ? later : first;
      EXPECT_EQ(cut.drain(), BodyPoll::Kind::Abort);
      std::string sent;
      EXPECT_EQ(whole.drain(&sent), BodyPoll::Kind::End);
      EXPECT_EQ(sent, whole.expected);
    }
  }
}

TEST(KeptReaders, AReaderOfTheOldestEventsIsCutWhenTheyMustGoAndOnlyTheyGo) {
  for (const ReaderKind& kind : reader_kinds()) {
    SCOPED_TRACE(kind.name);
    KeptReaders t(kind, 20);
    t.post("read", 15);
    Reader reader = t.open("read");  // never pulled
    t.post("other", 10);
    // Five of the oldest must go: the first drop leaves an event with the
    // reader, which is cut, and the drop goes on as if it had never read.
    EXPECT_EQ(t.kept("read"), 10u);
    EXPECT_EQ(t.kept("other"), 10u);
    EXPECT_EQ(t.held(), 20u);
    EXPECT_EQ(t.left_behind(), 0u);
    // Its pointers went with the cut; the answer ends at its next pull and
    // lets its writer go.
    EXPECT_EQ(t.readers(), 1u);
    EXPECT_EQ(reader.drain(), BodyPoll::Kind::Abort);
    EXPECT_EQ(t.readers(), 0u);
  }
}

// What lists dropped that no reader holds (a plain copy of a deleted
// session's events, as a save pass takes) cannot be taken back: it stays
// charged until let go, and the drop ends rather than loop.
TEST(KeptReaders, WhatNoReaderHoldsStaysChargedAndTheDropEnds) {
  const std::uint64_t event = one_event_bytes();
  SessionStore store(budget_holding(10 * event));
  store.put(Session::create("deleted", "task", "agent", "default"));
  KeptEvents copy;
  {
    auto session = store.find("deleted")->write_blocking();
    for (int i = 0; i < 10; ++i) store_event(*session, call(i), std::nullopt);
    copy = session->events;
  }
  store.remove("deleted");
  store.put(Session::create("live", "task", "agent", "default"));
  {
    auto session = store.find("live")->write_blocking();
    store_event(*session, call(0), std::nullopt);
  }
  run_to_completion(store.keep_events_within_budget());
  EXPECT_EQ(store.find("live")->read_blocking()->events.size(), 0u);
  EXPECT_EQ(store.kept_memory().left_behind(), 10 * event);
  copy.clear();
  EXPECT_EQ(store.kept_memory().held(), 0u);
}

// The transport's thread pulls readers while the dropper cuts them and
// sessions are deleted: every frame sent is whole, and once everything is let
// go the account is empty (run under ThreadSanitizer too).
TEST(KeptReaders, ReadersPulledOnAnotherThreadWhileTheyAreCut) {
  for (const ReaderKind& kind : reader_kinds()) {
    SCOPED_TRACE(kind.name);
    KeptReaders t(kind, 100);
    constexpr int kRounds = 40;
    std::atomic<int> opened{0};
    std::vector<Reader> readers(kRounds);
    std::atomic<bool> done{false};
    std::thread transport([&] {
      int ended = 0, aborted = 0;
      for (int next = 0; next < kRounds;) {
        if (next >= opened.load(std::memory_order_acquire)) {
          std::this_thread::yield();
          continue;
        }
        Reader& reader = readers[next++];
        std::string sent;
        const BodyPoll::Kind how = reader.drain(&sent);
        if (how == BodyPoll::Kind::End) {
          ++ended;
          EXPECT_EQ(sent, reader.expected);
        } else {
          ++aborted;
          EXPECT_EQ(how, BodyPoll::Kind::Abort);
        }
        reader.body.reset();
      }
      EXPECT_EQ(ended + aborted, kRounds);
      done = true;
    });
    for (int round = 0; round < kRounds; ++round) {
      const std::string id = "s" + std::to_string(round);
      t.post(id, 30);
      readers[round] = t.open(id);
      opened.store(round + 1, std::memory_order_release);
      if (round % 2) t.remove(id);
    }
    transport.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(t.left_behind(), 0u);
    EXPECT_EQ(t.readers(), 0u);
    EXPECT_LE(t.held(), 100u);
  }
}

}  // namespace
}  // namespace morva::server
