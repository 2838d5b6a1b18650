// Answers over the whole store as they are served: the session list and the
// analytics lists, written row by row from a cursor over the store's orders.
// Compared byte for byte with the answers built whole over a store that does
// not change, and over one that changes between frames: every session in it
// all the while written once, in its place.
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
  explicit Reader(SessionStore store) : store_(std::move(store)) {}

  HttpResponse ask_list() { return ask(session_list_response(store_)); }
  HttpResponse ask(AnalyticsList list) { return ask(analytics_list_response(store_, list)); }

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

// ---- a store that changes while it is read ------------------------------------

// Sessions inserted, removed and replaced between the frames of an answer
// (and, in one case, nothing changed while readers take turns): the sessions
// in the store all the while each come once, in the order of the store's
// answer built at the end, whatever else came and went around them; over a
// store that did not change the answer is byte for byte the one built.
TEST(StoreListing, RowsOfAChangingStoreHoldEverySessionInItThroughoutOnceInItsPlace) {
  // Ties in creation time, fractions and far years, and ids long enough that
  // each answer takes several frames.
  const Shape shape{"600 sessions", 600, [](int i, Session& s) {
                      s.id = std::string(500, 'i') + s.id;
                      s.created_at = at(i % 7, i % 3 == 0 ? 0 : 250'000'000 * (i % 4));
                      if (i % 50 == 0) s.created_at = Timestamp::from_civil(12'000 + i % 3, 1, 1, 0, 0, 0, 0);
                      if (i % 2) score(s, 0.5, HealthTrend::Stable);
                    }};
  auto id_at = [](int i) { return std::string(500, 'i') + id_of(i); };
  struct Change {
    std::string name;
    // Applied after the answer's frame `frame` went out.
    std::function<void(const SessionStore&, int frame)> apply;
  };
  auto insert = [&](const SessionStore& store, int frame) {
    for (int k = 0; k < 12; ++k) {
      Session s = Session::create("new-" + std::to_string(frame) + "-" + std::to_string(k), "t", "claude-code", "solo");
      // Before, among and after every place a cursor may be at.
      s.created_at = k % 4 == 3 ? Timestamp::from_civil(12'001, 1, 1, 0, 0, 0, 0) : at(k % 9 - 1, k % 2 ? 0 : 250'000'000);
      store.put(std::move(s));
    }
  };
  auto remove = [&](const SessionStore& store, int frame) {
    for (int k = 0; k < 40; ++k) store.remove(id_at((frame * 97 + k * 13) % shape.sessions));
  };
  auto replace = [&](const SessionStore& store, int frame) {
    for (int k = 0; k < 10; ++k) {
      const int i = (frame * 31 + k * 59) % shape.sessions;
      if (!store.find(id_at(i))) continue;
      Session s = Session::create(id_at(i), "again", "claude-code", "solo");
      s.created_at = at(k % 7);
      store.put(std::move(s));
    }
  };
  const std::vector<Change> changes = {
      {"nothing changes; another reader takes its turn between frames", nullptr},
      {"sessions inserted", insert},
      {"sessions removed", remove},
      {"sessions replaced under their ids", replace},
      {"inserted, removed and replaced", [&](const SessionStore& store, int frame) {
         remove(store, frame);
         insert(store, frame);
         replace(store, frame);
       }},
  };
  for (const bool list : {true, false}) {
    for (const Change& change : changes) {
      const std::string where = std::string(list ? "session list: " : "analytics tokens: ") + change.name;
      SessionStore store;
      fill(store, shape);
      std::set<std::string> throughout;
      for (const SessionHandle& handle : store.list()) throughout.insert(handle->id());
      Reader reader(store);
      auto ask = [&] { return list ? reader.ask_list() : reader.ask(AnalyticsList::Tokens); };
      HttpResponse answer = ask();
      HttpResponse other = ask();
      std::string text, other_text;
      int frames = 0;
      while (std::optional<std::string> frame = reader.next_frame(*answer.stream)) {
        text += *frame;
        ++frames;
        if (change.apply) {
          change.apply(store, frames);
        } else if (std::optional<std::string> turn = reader.next_frame(*other.stream)) {
          other_text += *turn;
        }
      }
      ASSERT_GT(frames, 3) << where;
      const std::string built_now = list ? built_list(store) : built(store, AnalyticsList::Tokens);
      if (!change.apply) {
        EXPECT_EQ(text, built_now) << where;
        EXPECT_EQ(other_text + reader.rest(*other.stream), built_now) << where;
        continue;
      }
      for (const SessionHandle& handle : store.list()) {
        if (handle->read_blocking()->task == "again") throughout.erase(handle->id());
      }
      std::erase_if(throughout, [&](const std::string& id) { return !store.find(id); });
      const std::optional<Json> sent = parse_json(text);
      ASSERT_TRUE(sent) << where << ": not JSON";
      const Json& rows = (*sent)[list ? "sessions" : "tokens"];
      const char* id_key = list ? "id" : "session_id";
      std::vector<std::string> kept;  // the sessions in the store throughout, as sent
      std::set<std::string> seen;
      for (const Json& row : rows) {
        const std::string id = row[id_key];
        EXPECT_TRUE(seen.insert(id).second || !throughout.contains(id)) << where << ": " << id << " twice";
        if (throughout.contains(id)) kept.push_back(id);
      }
      if (list) {
        EXPECT_EQ((*sent)["total"], rows.size()) << where;
      }
      std::vector<std::string> expected;  // the same, in the order of the answer built now
      const Json whole = parse_json(built_now).value();
      for (const Json& row : whole[list ? "sessions" : "tokens"]) {
        if (throughout.contains(row[id_key].get<std::string>())) expected.push_back(row[id_key]);
      }
      EXPECT_EQ(kept.size(), throughout.size()) << where << ": sessions in the store throughout left out";
      EXPECT_TRUE(kept == expected) << where << ": not in their places";
    }
  }
}

// A session deleted and created again while a list is read is a new record
// whose place may lie ahead of the reader (any place in the map's order, and
// in the newest-first order whenever its creation time is not the newest):
// the read holds each id once, the record it began with, written before the
// change, and not the one created since.
TEST(StoreListing, AnIdDeletedAndCreatedAgainMidwayComesOnce) {
  const Shape& shape = kStores.back();  // scored, so every list has its row
  struct Again {
    const char* name;
    std::function<Timestamp(Timestamp was)> created_at;
  };
  const Again agains[] = {
      {"at the instant it was created first", [](Timestamp was) { return was; }},
      {"older than every session", [](Timestamp) { return at(-1); }},
      {"newer than every session", [&shape](Timestamp) { return at(shape.sessions); }},
  };
  struct List {
    const char* name;
    std::optional<AnalyticsList> analytics;  // none: the session list
    const char* rows;
    const char* id_key;
  };
  const List lists[] = {{"sessions", std::nullopt, "sessions", "id"},
                        {"tokens", AnalyticsList::Tokens, "tokens", "session_id"},
                        {"costs", AnalyticsList::Costs, "costs", "session_id"},
                        {"health", AnalyticsList::Health, "health_trend", "session_id"}};
  for (const Again& again : agains) {
    for (const List& list : lists) {
      const std::string where = std::string(list.name) + ", created again " + again.name;
      SessionStore store;
      fill(store, shape);
      Reader reader(store);
      HttpResponse answer = list.analytics ? reader.ask(*list.analytics) : reader.ask_list();
      const std::string first = *reader.next_frame(*answer.stream);
      // The first row's id, as a client that read that far sees it.
      const std::string key = std::string("\"") + list.id_key + "\":\"";
      const std::size_t from = first.find(key) + key.size();
      ASSERT_NE(from, std::string::npos + key.size()) << where;
      const std::string id = first.substr(from, first.find('"', from) - from);
      const SessionHandle was = store.remove(id);
      ASSERT_TRUE(was) << where << ": " << id;
      Session session = Session::create(id, "again", "claude-code", "solo");
      session.created_at = again.created_at(was->created_at());
      score(session, 0.5, HealthTrend::Improving);
      store.put(std::move(session));

      const std::optional<Json> sent = parse_json(first + reader.rest(*answer.stream));
      ASSERT_TRUE(sent) << where << ": not JSON";
      std::multiset<std::string> ids;
      for (const Json& row : (*sent)[list.rows]) ids.insert(row[list.id_key].get<std::string>());
      EXPECT_EQ(ids.count(id), 1u) << where;
      EXPECT_EQ(ids.size(), static_cast<std::size_t>(shape.sessions)) << where;
      EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << where;
    }
  }
}

// A reader holds its cursor and its frame, not the store: a session removed
// while a thousand readers are midway through the store is freed at once,
// whether they have written its row yet or not.
TEST(StoreListing, ReadersMidwayKeepNoRemovedSessionAlive) {
  SessionStore store;
  fill(store, kStores.back());
  std::vector<std::string> ids;
  for (const SessionHandle& handle : store.list()) ids.push_back(handle->id());
  Reader reader(store);
  std::vector<std::pair<HttpResponse, std::string>> readers;  // with what each sent so far
  for (int i = 0; i < 1'000; ++i) {
    HttpResponse answer = i % 2 ? reader.ask_list() : reader.ask(AnalyticsList::Health);
    std::optional<std::string> first = reader.next_frame(*answer.stream);
    ASSERT_TRUE(first);
    readers.emplace_back(std::move(answer), std::move(*first));
  }
  for (const std::string& id : ids) {
    const std::weak_ptr<StoredSession> removed = store.remove(id);
    EXPECT_TRUE(removed.expired()) << id;
  }
  for (auto& [answer, sent] : readers) {
    sent += reader.rest(*answer.stream);
    EXPECT_TRUE(parse_json(sent)) << sent.substr(0, 200);
  }
}

}  // namespace
}  // namespace morva::server
