// Answers over the whole store as they are served: the session list and the
// analytics lists, written row by row from one listing of the store that its
// readers share. Compared byte for byte with the answers built whole; the
// listing shown shared while the store does not change, made anew when it
// does, counted against the server's answer budget while anything holds it.
#include "session/store_listing.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/channels/live_account.h"
#include "base/run_to_completion.h"
#include "http/answer_body.h"
#include "morva/model/json.h"
#include "session/session_rows.h"
#include "views/analytics.h"
#include "views/session_list_stream.h"
#include "views/sessions.h"

namespace morva::server {
namespace {

// 2026-01-01T00:00:00Z
constexpr std::int64_t kDay = 1767225600;
Timestamp at(std::int64_t second, std::uint32_t nanos = 0) { return Timestamp{kDay + second, nanos}; }

struct Shape {
  std::string name;
  int sessions = 0;
  // Shapes session i (its id, creation time, status, score...).
  std::function<void(int, Session&)> shape = [](int, Session&) {};
};

std::string id_of(int i) { return "session-" + std::to_string(i); }

void fill(const SessionStore& store, const Shape& shape) {
  for (int i = 0; i < shape.sessions; ++i) {
    Session session = Session::create(id_of(i), "task " + std::to_string(i), "claude-code", "solo");
    session.created_at = at(i);
    shape.shape(i, session);
    store.put(std::move(session));
  }
}

void score(Session& session, double overall, HealthTrend trend) {
  HealthScore health;
  health.agent_id = session.id;
  health.overall = overall;
  health.trend = trend;
  session.health_score = health;
}

const std::string kEscapes = "quote \" backslash \\ tab \t nul " + std::string(1, '\0') + " caf\u00e9 \xff";

// The stores every answer is compared over.
const std::vector<Shape> kStores = {
    {"empty", 0},
    {"one session", 1},
    {"ties in creation time, every status, some scored", 60,
     [](int i, Session& s) {
       s.created_at = at(i % 4);
       s.status = static_cast<SessionStatus>(i % 6);
       if (i % 3 == 0) score(s, 0.125 * (i % 8), static_cast<HealthTrend>(i % 3));
     }},
    {"creation times of other lengths (fractions, far years)", 30,
     [](int i, Session& s) {
       if (i % 3 == 1) s.created_at = at(i % 5, 500'000'000);
       if (i % 3 == 2) s.created_at = Timestamp::from_civil(12'000 + i % 2, 1, 1, 0, 0, 0, 0);
     }},
    {"ids and tasks with escapes, non-finite scores", 12,
     [](int i, Session& s) {
       s.id += kEscapes;
       s.task = kEscapes;
       score(s, i % 2 ? std::numeric_limits<double>::quiet_NaN() : 0.75, HealthTrend::Degrading);
     }},
    {"1,000-byte ids over many frames", 400,
     [](int i, Session& s) {
       s.id = std::string(1'000 - s.id.size(), 'i') + s.id;
       score(s, 0.5, HealthTrend::Improving);
     }},
};

// A reader of the store's answers on a private loop, as a connection pulls
// them.
class Reader {
 public:
  explicit Reader(SessionStore store, std::shared_ptr<AnswerBudget> server = nullptr)
      : store_(std::move(store)), server_(std::move(server)) {}

  HttpResponse ask_list() { return ask(session_list_response(store_, server_)); }
  HttpResponse ask(AnalyticsList list) { return ask(analytics_list_response(store_, list, server_)); }

  // The next frame's text; nullopt at the end, or when the body waits and
  // running the loop (when `run_pending`) does not help.
  std::optional<std::string> next_frame(StreamBody& body, bool run_pending = true) {
    for (int pending = 0;;) {
      BodyPoll next = body.poll(StreamBody::Clock::now());
      if (next.kind == BodyPoll::Kind::Frame) return next.frame.text();
      if (next.kind == BodyPoll::Kind::End || !run_pending || ++pending > 1) return std::nullopt;
      run();
    }
  }
  std::string rest(StreamBody& body) {
    std::string out;
    while (auto frame = next_frame(body)) out += *frame;
    return out;
  }
  std::string whole(HttpResponse answer) {
    EXPECT_TRUE(answer.stream);
    return answer.stream ? rest(*answer.stream) : answer.body;
  }
  void run() {
    io_.restart();
    io_.run();
  }

 private:
  HttpResponse ask(boost::asio::awaitable<HttpResponse> work) {
    auto answer = boost::asio::co_spawn(io_, std::move(work), boost::asio::use_future);
    run();
    return answer.get();
  }

  SessionStore store_;
  std::shared_ptr<AnswerBudget> server_;
  boost::asio::io_context io_;
};

// The answers as built whole, over every session of the store now.
std::string built_list(const SessionStore& store) {
  SessionListSnapshot snapshot;
  for (const SessionHandle& handle : store.list()) snapshot.add(handle->id(), *handle->read_blocking());
  return snapshot.text();
}

std::string built(const SessionStore& store, AnalyticsList list) {
  const AnalyticsRows rows = run_to_completion(read_rows<AnalyticsRow>(store));
  switch (list) {
    case AnalyticsList::Tokens: return to_json_compact(analytics_tokens_json(rows));
    case AnalyticsList::Costs: return to_json_compact(analytics_costs_json(rows));
    case AnalyticsList::Health: break;
  }
  return to_json_compact(analytics_health_json(rows));
}

const std::pair<AnalyticsList, const char*> kLists[] = {
    {AnalyticsList::Tokens, "tokens"}, {AnalyticsList::Costs, "costs"}, {AnalyticsList::Health, "health"}};

TEST(StoreListing, AnswersAreByteForByteTheBuiltOnes) {
  for (const Shape& shape : kStores) {
    SessionStore store;
    fill(store, shape);
    Reader reader(store);
    EXPECT_EQ(reader.whole(reader.ask_list()), built_list(store)) << shape.name;
    for (const auto& [list, name] : kLists) {
      HttpResponse answer = reader.ask(list);
      EXPECT_EQ(*answer.headers.find("content-type"), "application/json") << shape.name << ", " << name;
      EXPECT_EQ(reader.whole(std::move(answer)), built(store, list)) << shape.name << ", " << name;
    }
    // The totals, counted without rows, as the rows' builders count them.
    const AnalyticsRows rows = run_to_completion(read_rows<AnalyticsRow>(store));
    const AnalyticsTotals totals = run_to_completion(read_analytics_totals(store));
    EXPECT_EQ(analytics_overview_json(totals), analytics_overview_json(rows)) << shape.name;
    EXPECT_EQ(analytics_interventions_json(totals), analytics_interventions_json(rows)) << shape.name;
  }
}

// Sessions removed after the first frame went out: those already written
// stay, the rest are left out, and "total" counts what was written.
TEST(StoreListing, SessionsRemovedMidwayAreLeftOutOfWhatIsNotYetWritten) {
  SessionStore store;
  fill(store, kStores.back());
  Reader reader(store);
  HttpResponse answer = reader.ask_list();
  const std::string first = *reader.next_frame(*answer.stream);
  const std::string before = built_list(store);
  std::set<std::string> removed;
  for (const SessionHandle& handle : store.list()) {
    const int i = std::stoi(handle->id().substr(handle->id().rfind('-') + 1));
    if (i % 2 == 0) {
      removed.insert(handle->id());
      store.remove(handle->id());
    }
  }
  const Json sent = parse_json(first + reader.rest(*answer.stream)).value();
  const Json all = parse_json(before).value();
  // A frame holds whole rows.
  std::size_t written_before = 0;
  for (auto at = first.find("\"id\":\""); at != std::string::npos; at = first.find("\"id\":\"", at + 1)) {
    ++written_before;
  }
  ASSERT_GT(written_before, 0u);
  std::vector<std::string> expected;
  for (const Json& row : all["sessions"]) {
    const std::string id = row["id"];
    if (expected.size() < written_before || !removed.contains(id)) expected.push_back(id);
  }
  std::vector<std::string> got;
  for (const Json& row : sent["sessions"]) got.push_back(row["id"]);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(sent["total"], got.size());
  EXPECT_LT(got.size(), all["sessions"].size());
}

// A session whose lock is taken is waited for where its row comes: what is
// written before goes out, nothing after it is written early, and the row
// comes once the lock is let go.
TEST(StoreListing, ARowWhoseLockIsBusyIsWaitedForInItsPlace) {
  SessionStore store;
  fill(store, kStores[2]);
  const std::string expected = built(store, AnalyticsList::Tokens);
  Reader reader(store);
  HttpResponse answer = reader.ask(AnalyticsList::Tokens);
  const std::vector<SessionHandle> in_map_order = store.list();
  std::optional<std::string> before;
  {
    auto writing = in_map_order[30]->write_blocking();
    // The loop is not run while the lock is held here: it would wait for it.
    before = reader.next_frame(*answer.stream, false);
    ASSERT_TRUE(before);
    EXPECT_NE(before->find(in_map_order[29]->id() + "\""), std::string::npos) << "rows before the busy one go out";
    EXPECT_EQ(before->find(in_map_order[30]->id() + "\""), std::string::npos);
    EXPECT_FALSE(reader.next_frame(*answer.stream, false)) << "the busy row is waited for";
  }
  EXPECT_EQ(*before + reader.rest(*answer.stream), expected);
}

// A frame the client does not take counts in the live account, as any
// stalled answer's, until the transport has written it.
TEST(StoreListing, AFrameTheClientDoesNotTakeCountsAsAStalledAnswer) {
  SessionStore store;
  fill(store, kStores.back());
  Reader reader(store);
  for (HttpResponse answer : {reader.ask_list(), reader.ask(AnalyticsList::Tokens)}) {
    BodyPoll frame = answer.stream->poll(StreamBody::Clock::now());
    ASSERT_EQ(frame.kind, BodyPoll::Kind::Frame);
    const std::uint64_t before = live_event_account()->held();
    const SharedText held[] = {frame.frame.shared};
    std::shared_ptr<void> hold = answer.stream->stalled(held, 0, [] {});
    ASSERT_TRUE(hold);
    EXPECT_GE(live_event_account()->held(), before + frame.frame.size());
    hold.reset();
    EXPECT_EQ(live_event_account()->held(), before);
  }
}

// ---- one listing for the readers of an unchanged store ----------------------------

TEST(StoreListing, ReadersOfAnUnchangedStoreShareOneListingUntilItChanges) {
  for (const ListingOrder order : {ListingOrder::Map, ListingOrder::NewestFirst}) {
    SessionStore store;
    fill(store, {"ten", 10});
    struct Change {
      std::string name;
      std::function<void()> apply;  // null: none
    };
    const std::vector<Change> changes = {
        {"nothing changed", nullptr},
        {"a session added", [&] { store.put(Session::create("added", "t", "claude-code", "solo")); }},
        {"a session made by ingest",
         [&] {
           store.find_or_insert("ingested", [] { return Session::create("ingested", "t", "claude-code", "solo"); });
         }},
        {"a session removed", [&] { store.remove(id_of(1)); }},
        {"a session replaced under its own id",
         [&] { store.put(Session::create(id_of(2), "t", "claude-code", "solo")); }},
        {"a session changed, not added or removed", nullptr},
    };
    {
      std::weak_ptr<const SessionListing> last = store_listing(store, order, nullptr);
      for (const Change& change : changes) {
        if (change.apply) change.apply();
        if (change.name.starts_with("a session changed")) store.find(id_of(3))->write_blocking()->task = "new";
        // Back to back: the first reader is gone before the second comes.
        const auto listing = store_listing(store, order, nullptr);
        EXPECT_EQ(listing == last.lock(), !change.apply) << change.name;
        EXPECT_EQ(listing, store_listing(store, order, nullptr)) << change.name;
        EXPECT_EQ(listing->sessions().size(), store.size()) << change.name;
        last = listing;
      }
    }
    // Served answers read the same listing.
    Reader reader(store);
    const std::weak_ptr<const SessionListing> kept = store.kept_listing(order);
    reader.whole(order == ListingOrder::Map ? reader.ask(AnalyticsList::Costs) : reader.ask_list());
    EXPECT_EQ(store.kept_listing(order), kept.lock());
  }
}

TEST(StoreListing, AListingIsCountedWhileAnythingHoldsItAndNoLonger) {
  const auto server = std::make_shared<AnswerBudget>(1 << 20);
  SessionStore store;
  fill(store, {"two thousand", 2'000});
  const std::size_t bytes = listing_bytes(2'000);
  ASSERT_GT(bytes, kSmallAnswerBytes);
  Reader reader(store, server);
  HttpResponse unread = reader.ask_list();  // a reader that reads nothing
  EXPECT_EQ(server->held(), bytes);
  reader.whole(reader.ask_list());
  reader.whole(reader.ask(AnalyticsList::Costs));
  reader.whole(reader.ask(AnalyticsList::Health));
  EXPECT_EQ(server->held(), 2 * bytes) << "one listing of each order, however many read";
  store.remove(id_of(0));
  EXPECT_EQ(server->held(), bytes) << "the store let its listings go; the unread answer holds one";
  unread.stream.reset();
  EXPECT_EQ(server->held(), 0u);
  reader.whole(reader.ask_list());
  EXPECT_EQ(server->held(), listing_bytes(1'999)) << "kept by the store for the next reader";
}

TEST(StoreListing, ANewListingWaitsForRoomOthersHoldAndAloneIsAlwaysMade) {
  const std::size_t bytes = listing_bytes(2'000);
  struct Case {
    std::string name;
    std::size_t limit;
    std::size_t others_hold;  // held in the server's budget by other answers
    bool made;
  };
  const std::vector<Case> cases = {
      {"room beside the others", 4 * bytes, bytes, true},
      {"no room beside the others", 2 * bytes, bytes + 1, false},
      {"larger than the budget, on an idle server", bytes / 2, 0, true},
      {"larger than the budget, beside one small answer", bytes / 2, 1, false},
  };
  for (const Case& c : cases) {
    const auto server = std::make_shared<AnswerBudget>(c.limit);
    server->take(c.others_hold);
    SessionStore store;
    fill(store, {"two thousand", 2'000});
    Reader reader(store, server);
    HttpResponse answer = reader.ask_list();
    if (c.made) {
      ASSERT_TRUE(answer.stream) << c.name;
      EXPECT_EQ(server->held(), c.others_hold + bytes) << c.name;
      EXPECT_EQ(reader.whole(std::move(answer)), built_list(store)) << c.name;
    } else {
      EXPECT_FALSE(answer.stream) << c.name;
      EXPECT_EQ(answer.status, 503) << c.name;
      EXPECT_NE(answer.body.find("other clients have not read"), std::string::npos) << c.name << ": " << answer.body;
      EXPECT_EQ(server->held(), c.others_hold) << c.name << ": a refused reader holds nothing";
      EXPECT_EQ(reader.ask(AnalyticsList::Tokens).status, 503) << c.name;
      // Once the others' answers are read, the same reader is served.
      server->give_back(c.others_hold);
      EXPECT_EQ(reader.whole(reader.ask(AnalyticsList::Tokens)), built(store, AnalyticsList::Tokens)) << c.name;
    }
  }
}

// The store's listing of one order, held by no reader, is no other client's
// answer: it gives way at once to a reader of the other order that needs its
// room.
TEST(StoreListing, AKeptListingNoReaderHoldsGivesWayToAnotherOrder) {
  const std::size_t bytes = listing_bytes(2'000);
  const auto server = std::make_shared<AnswerBudget>(bytes + bytes / 2);
  SessionStore store;
  fill(store, {"two thousand", 2'000});
  Reader reader(store, server);
  EXPECT_EQ(reader.whole(reader.ask_list()), built_list(store));
  EXPECT_EQ(server->held(), bytes);
  EXPECT_EQ(reader.whole(reader.ask(AnalyticsList::Health)), built(store, AnalyticsList::Health));
  EXPECT_EQ(server->held(), bytes);
  EXPECT_FALSE(store.kept_listing(ListingOrder::NewestFirst));
  // Held by a reader, it is another client's answer, which gives way only
  // once its client has taken nothing for the taking grace: one that just
  // began may be reading. The list waits for that, holding nothing, then is
  // served, and the reader that took nothing is cut.
  HttpResponse unread = reader.ask(AnalyticsList::Costs);
  store.drop_kept_listings();
  HttpResponse list = reader.ask_list();
  ASSERT_TRUE(list.stream) << list.body;
  EXPECT_EQ(reader.whole(std::move(list)), built_list(store));
  EXPECT_EQ(unread.stream->poll(StreamBody::Clock::now()).kind, BodyPoll::Kind::Abort);
}

// ---- who gives way when a listing finds no room ------------------------------------

using Clock = TakeProgress::Clock;
using std::chrono::minutes;

// The time the budgets of the cases below judge readers at: well after every
// reader began, so that a reader's client counts as taking only where a case
// says it took what it was sent.
struct JudgedLater {
  const Clock::time_point at = Clock::now() + std::chrono::hours(1);
  std::shared_ptr<AnswerBudget> budget(std::size_t limit) const {
    return std::make_shared<AnswerBudget>(limit, [at = at] { return at; });
  }
  // The reader's client took what it was sent up to `behind` before the
  // judging time (all of it when `behind` is zero).
  void kept_up(StreamBody& body, minutes behind) const {
    // Exactly the bytes of the time from its start at the least rate: what
    // a client takes at once buys time past the moment it took it.
    const TakeProgress& progress = *body.progress();
    const double seconds = std::chrono::duration<double>(at - behind - progress.started()).count();
    body.progress()->took(static_cast<std::uint64_t>(seconds * kMinTakeRate), at - behind);
  }
};

// Kept for later readers and held by none, a listing is no client's answer
// either to any other answer that needs its room: once its readers have
// left it gives way at once, and the store lets it go, so the next reader
// makes a new one.
TEST(StoreListing, AKeptListingNoReaderHoldsGivesWayToAnyAnswer) {
  const std::size_t bytes = listing_bytes(2'000);
  const JudgedLater later;
  const auto server = later.budget(bytes + bytes / 2);
  SessionStore store;
  fill(store, {"two thousand", 2'000});
  Reader reader(store, server);
  EXPECT_EQ(reader.whole(reader.ask_list()), built_list(store));
  ASSERT_TRUE(store.kept_listing(ListingOrder::NewestFirst));
  std::optional<AnswerLease> answer = admit_answer(bytes, nullptr, server);
  ASSERT_TRUE(answer) << "the kept listing kept its room";
  EXPECT_EQ(server->held(), bytes) << "the answer's room alone";
  EXPECT_FALSE(store.kept_listing(ListingOrder::NewestFirst)) << "kept, though counted no more";
  answer.reset();
  EXPECT_EQ(reader.whole(reader.ask_list()), built_list(store));
  EXPECT_EQ(server->held(), bytes);
}

// Readers of a store of 2,000 sessions that ask one after another, each for a
// listing of its own when the store changed before it asked and otherwise
// sharing the one before; then a fresh reader after a change, against a
// budget with room for two listings. Run for the session list and for an
// analytics list.
TEST(StoreListing, ReadersThatTakeNothingDoNotDenyAFreshReader) {
  struct Earlier {
    minutes behind;  // zero: its client takes
    bool own_listing = true;
    bool ended;
  };
  struct Case {
    std::string name;
    std::vector<Earlier> readers;
    bool fresh_served;
  };
  const minutes takes{0};
  const std::vector<Case> cases = {
      {"the reader behind longest gives way, the other stays",
       {{minutes(10), true, false}, {minutes(20), true, true}},
       true},
      {"refused only while every reader takes", {{takes, true, false}, {takes, true, false}}, false},
      {"a reader that takes keeps its listing whoever else is behind",
       {{takes, true, false}, {minutes(20), true, true}},
       true},
      {"a listing one of its readers takes stays, though another of them is behind longest",
       {{minutes(30), true, false}, {takes, false, false}, {minutes(10), true, true}},
       true},
      {"a listing none of its readers takes gives way with all of them, judged by the one behind least",
       {{minutes(10), true, true}, {minutes(30), false, true}, {minutes(5), true, false}},
       true},
  };
  for (const bool list : {true, false}) {
    for (const Case& c : cases) {
      const std::string where = std::string(list ? "session list: " : "analytics tokens: ") + c.name;
      SessionStore store;
      fill(store, {"two thousand", 2'000});
      const JudgedLater judged;
      const std::size_t bytes = listing_bytes(2'000);
      const auto server = judged.budget(2 * bytes + bytes / 2);
      Reader reader(store, server);
      auto ask = [&] { return list ? reader.ask_list() : reader.ask(AnalyticsList::Tokens); };
      int added = 0;
      auto change = [&] { store.put(Session::create("added-" + std::to_string(added++), "t", "claude-code", "solo")); };
      std::vector<HttpResponse> earlier;
      for (const Earlier& e : c.readers) {
        if (e.own_listing && !earlier.empty()) change();
        earlier.push_back(ask());
        ASSERT_TRUE(earlier.back().stream) << where;
        judged.kept_up(*earlier.back().stream, e.behind);
      }
      change();
      HttpResponse fresh = ask();
      if (c.fresh_served) {
        ASSERT_TRUE(fresh.stream) << where << ": " << fresh.body;
        EXPECT_EQ(reader.whole(std::move(fresh)), list ? built_list(store) : built(store, AnalyticsList::Tokens))
            << where;
      } else {
        EXPECT_EQ(fresh.status, 503) << where;
      }
      for (std::size_t i = 0; i < c.readers.size(); ++i) {
        const BodyPoll::Kind kind = earlier[i].stream->poll(Clock::now()).kind;
        EXPECT_EQ(kind == BodyPoll::Kind::Abort, c.readers[i].ended) << where << ", reader " << i;
      }
      EXPECT_LE(server->held(), 2 * bytes + bytes / 2) << where;
    }
  }
}

// A reader ended while its transport waits for its client to take a frame
// is ended there (the transport's end, once, though the live account holds
// it too), and at its next pull once that write is done: an end never
// reaches what its connection writes after it.
TEST(StoreListing, AReaderEndedForRoomIsCutWhereItsAnswerWaits) {
  for (const bool waiting : {true, false}) {
    SessionStore store;
    fill(store, kStores.back());
    const JudgedLater judged;
    const std::size_t bytes = listing_bytes(store.size());
    const auto server = judged.budget(bytes + bytes / 2);
    Reader reader(store, server);
    HttpResponse held = reader.ask_list();
    const std::weak_ptr<const SessionListing> listing = store.kept_listing(ListingOrder::NewestFirst);
    BodyPoll frame = held.stream->poll(Clock::now());
    ASSERT_EQ(frame.kind, BodyPoll::Kind::Frame);
    int ends = 0;
    const SharedText texts[] = {frame.frame.shared};
    std::shared_ptr<void> stall = held.stream->stalled(texts, 0, [&ends] { ++ends; });
    if (!waiting) stall.reset();  // that write went out
    store.put(Session::create("added", "t", "claude-code", "solo"));
    HttpResponse fresh = reader.ask_list();
    ASSERT_TRUE(fresh.stream) << waiting;
    EXPECT_EQ(ends, waiting ? 1 : 0) << waiting;
    EXPECT_EQ(held.stream->poll(Clock::now()).kind, BodyPoll::Kind::Abort) << waiting;
    EXPECT_TRUE(listing.expired()) << waiting << ": the listing let go at once";
    EXPECT_EQ(server->held(), listing_bytes(store.size())) << waiting;
    stall.reset();
    EXPECT_EQ(ends, waiting ? 1 : 0) << waiting;
    EXPECT_EQ(reader.whole(std::move(fresh)), built_list(store)) << waiting;
  }
}

// A listing keeps no session alive, nor its record once it is gone: only
// the pointer's small shared block.
TEST(StoreListing, AListingKeepsNoRemovedSessionAlive) {
  SessionStore store;
  fill(store, {"three", 3});
  const auto listing = store_listing(store, ListingOrder::Map, nullptr);
  std::weak_ptr<StoredSession> removed = store.remove(id_of(1));
  EXPECT_TRUE(removed.expired());
  EXPECT_EQ(listing->sessions().size(), 3u);
}

}  // namespace
}  // namespace morva::server
