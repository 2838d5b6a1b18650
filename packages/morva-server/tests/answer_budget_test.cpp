// The accounting of bytes held in built answers: what a connection's budget
// and the server's admit, what they refuse, and what a lease gives back.
#include "http/answer_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "morva/model/json.h"

namespace morva::server {
namespace {

constexpr std::size_t kLarge = kSmallAnswerBytes + 1;

// Two connections sharing one server budget; each step admits an answer on
// one of them (and names it), shrinks or releases a named one, and the held
// bytes after every step are checked.
class Budgets {
 public:
  Budgets(std::size_t connection_limit, std::size_t server_limit)
      : server_(std::make_shared<AnswerBudget>(server_limit)) {
    for (int i = 0; i < 2; ++i) connections_.push_back(std::make_shared<AnswerBudget>(connection_limit));
  }

  bool admit(const std::string& name, int connection, std::size_t bytes) {
    auto lease = admit_answer(bytes, connection < 0 ? nullptr : connections_[connection], server_);
    if (lease) leases_[name] = std::move(*lease);
    return lease.has_value();
  }
  void shrink(const std::string& name, std::size_t bytes) { leases_.at(name).shrink_to(bytes); }
  void release(const std::string& name) { leases_.erase(name); }

  std::size_t connection_held(int connection) const { return connections_[connection]->held(); }
  std::size_t server_held() const { return server_->held(); }

 private:
  std::shared_ptr<AnswerBudget> server_;
  std::vector<std::shared_ptr<AnswerBudget>> connections_;
  std::map<std::string, AnswerLease> leases_;
};

struct Step {
  enum class Verb { Admit, Refuse, Shrink, Release } verb;
  std::string name;
  int connection = 0;  // Admit/Refuse: -1 is a connection without a budget of its own (HTTP/1.1)
  std::size_t bytes = 0;
  // Held after the step: connection 0, connection 1, the server.
  std::size_t held0 = 0, held1 = 0, held_server = 0;
};

Step admit(std::string name, int connection, std::size_t bytes, std::size_t h0, std::size_t h1, std::size_t hs) {
  return {Step::Verb::Admit, std::move(name), connection, bytes, h0, h1, hs};
}
Step refuse(int connection, std::size_t bytes, std::size_t h0, std::size_t h1, std::size_t hs) {
  return {Step::Verb::Refuse, "", connection, bytes, h0, h1, hs};
}
Step shrink(std::string name, std::size_t bytes, std::size_t h0, std::size_t h1, std::size_t hs) {
  return {Step::Verb::Shrink, std::move(name), 0, bytes, h0, h1, hs};
}
Step release(std::string name, std::size_t h0, std::size_t h1, std::size_t hs) {
  return {Step::Verb::Release, std::move(name), 0, 0, h0, h1, hs};
}

struct Scenario {
  std::string name;
  std::size_t connection_limit;
  std::size_t server_limit;
  std::vector<Step> steps;
};

constexpr std::size_t K = 1024;

const std::vector<Scenario> kScenarios = {
    {"answers fit until the connection's budget is spent, then fit again once one is released",
     100 * K,
     1000 * K,
     {admit("a", 0, 60 * K, 60 * K, 0, 60 * K), admit("b", 0, 40 * K, 100 * K, 0, 100 * K),
      refuse(0, 20 * K, 100 * K, 0, 100 * K), release("a", 40 * K, 0, 40 * K),
      admit("c", 0, 60 * K, 100 * K, 0, 100 * K)}},
    {"a full connection leaves the others their own budget",
     100 * K,
     1000 * K,
     {admit("a", 0, 100 * K, 100 * K, 0, 100 * K), refuse(0, kLarge, 100 * K, 0, 100 * K),
      admit("b", 1, 100 * K, 100 * K, 100 * K, 200 * K)}},
    {"the server's budget binds every connection, and a refusal there takes nothing from the connection",
     100 * K,
     150 * K,
     {admit("a", 0, 100 * K, 100 * K, 0, 100 * K), refuse(1, 60 * K, 100 * K, 0, 100 * K),
      admit("b", 1, 50 * K, 100 * K, 50 * K, 150 * K), release("a", 0, 50 * K, 50 * K),
      admit("c", 1, 50 * K, 0, 100 * K, 100 * K)}},
    {"an answer larger than its budgets goes alone, and is refused only while another holds room it needs",
     100 * K,
     150 * K,
     {admit("big", 0, 500 * K, 500 * K, 0, 500 * K), refuse(1, kLarge, 500 * K, 0, 500 * K),
      refuse(-1, 151 * K, 500 * K, 0, 500 * K), refuse(0, kLarge, 500 * K, 0, 500 * K),
      release("big", 0, 0, 0), admit("http1", -1, 151 * K, 0, 0, 151 * K), refuse(1, 101 * K, 0, 0, 151 * K),
      release("http1", 0, 0, 0), admit("a", 1, 100 * K, 0, 100 * K, 100 * K),
      refuse(0, 101 * K, 0, 100 * K, 100 * K), refuse(-1, 151 * K, 0, 100 * K, 100 * K),
      admit("b", -1, 50 * K, 0, 100 * K, 150 * K), release("a", 0, 0, 50 * K), refuse(1, 101 * K, 0, 0, 50 * K),
      release("b", 0, 0, 0), admit("c", 1, 101 * K, 0, 101 * K, 101 * K)}},
    {"a connection's own unread answer is another: its next large answer waits for it",
     100 * K,
     1000 * K,
     {admit("a", 0, 20 * K, 20 * K, 0, 20 * K), refuse(0, 101 * K, 20 * K, 0, 20 * K),
      admit("b", 1, 101 * K, 20 * K, 101 * K, 121 * K), shrink("a", 0, 0, 101 * K, 101 * K),
      admit("c", 0, 200 * K, 200 * K, 101 * K, 301 * K)}},
    {"small answers always go and count nowhere, even with both budgets spent",
     100 * K,
     100 * K,
     {admit("a", 0, 100 * K, 100 * K, 0, 100 * K), admit("small", 0, kSmallAnswerBytes, 100 * K, 0, 100 * K),
      admit("empty", 1, 0, 100 * K, 0, 100 * K), refuse(1, kLarge, 100 * K, 0, 100 * K),
      release("small", 100 * K, 0, 100 * K)}},
    {"an HTTP/1.1 answer counts against the server alone",
     50 * K,
     100 * K,
     {admit("a", -1, 60 * K, 0, 0, 60 * K), refuse(-1, 60 * K, 0, 0, 60 * K), admit("b", 0, 40 * K, 40 * K, 0, 100 * K),
      release("a", 40 * K, 0, 40 * K)}},
    {"what has gone out is given back as the answer shrinks, and never twice",
     100 * K,
     100 * K,
     {admit("a", 0, 80 * K, 80 * K, 0, 80 * K), refuse(0, 40 * K, 80 * K, 0, 80 * K), shrink("a", 50 * K, 50 * K, 0, 50 * K),
      admit("b", 1, 40 * K, 50 * K, 40 * K, 90 * K), shrink("a", 60 * K, 50 * K, 40 * K, 90 * K),
      release("a", 0, 40 * K, 40 * K), release("a", 0, 40 * K, 40 * K)}},
};

TEST(AnswerBudget, AdmitsRefusesAndGivesBackAsTheScenariosSay) {
  for (const auto& scenario : kScenarios) {
    Budgets budgets(scenario.connection_limit, scenario.server_limit);
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      const Step& step = scenario.steps[i];
      const std::string where = scenario.name + ", step " + std::to_string(i + 1);
      switch (step.verb) {
        case Step::Verb::Admit:
          EXPECT_TRUE(budgets.admit(step.name, step.connection, step.bytes)) << where;
          break;
        case Step::Verb::Refuse:
          EXPECT_FALSE(budgets.admit("refused", step.connection, step.bytes)) << where;
          break;
        case Step::Verb::Shrink:
          budgets.shrink(step.name, step.bytes);
          break;
        case Step::Verb::Release:
          budgets.release(step.name);
          break;
      }
      EXPECT_EQ(budgets.connection_held(0), step.held0) << where;
      EXPECT_EQ(budgets.connection_held(1), step.held1) << where;
      EXPECT_EQ(budgets.server_held(), step.held_server) << where;
    }
  }
}

TEST(AnswerBudget, AMovedLeaseGivesBackOnce) {
  auto server = std::make_shared<AnswerBudget>(100 * K);
  {
    auto first = admit_answer(50 * K, nullptr, server);
    ASSERT_TRUE(first);
    AnswerLease moved = std::move(*first);
    AnswerLease assigned;
    assigned = std::move(moved);
    EXPECT_EQ(server->held(), 50 * K);
  }
  EXPECT_EQ(server->held(), 0u);
}

TEST(AnswerBudget, ThreadsRacingForTheServerBudgetNeverOvershootIt) {
  // Eight threads each admit and release answers against 100 KiB: of 30 KiB
  // at most three are ever held at once; of 150 KiB (larger than the budget)
  // only one, alone.
  struct Case {
    std::size_t bytes;
    std::size_t worst;
  };
  for (const Case c : {Case{30 * K, 90 * K}, Case{150 * K, 150 * K}}) {
    auto server = std::make_shared<AnswerBudget>(100 * K);
    std::atomic<std::size_t> worst{0};
    std::atomic<std::size_t> admitted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20'000; ++i) {
          auto lease = admit_answer(c.bytes, nullptr, server);
          if (lease) admitted.fetch_add(1);
          std::size_t held = server->held();
          std::size_t seen = worst.load();
          while (held > seen && !worst.compare_exchange_weak(seen, held)) {
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_LE(worst.load(), c.worst) << c.bytes;
    EXPECT_GT(admitted.load(), 0u) << c.bytes;
    EXPECT_EQ(server->held(), 0u) << c.bytes;
  }
}

TEST(AnswerBudget, AChangeIsJudgedBeforeItsHandlerAndItsAnswerAlwaysGoes) {
  // A connection budget of 100 KiB holding `held`, the server's of 1 MiB
  // holding `others` for other connections; then a request of `method` whose
  // answer is 50 KiB.
  struct Case {
    std::string name;
    HttpMethod method;
    std::size_t held;
    bool runs;      // its handler runs
    bool answered;  // its answer goes out (counted)
    std::size_t others = 0;
  };
  const std::vector<Case> cases = {
      {"a read that fits", HttpMethod::Get, 20 * K, true, true},
      {"a read that does not fit", HttpMethod::Get, 80 * K, true, false},
      {"a HEAD is a read", HttpMethod::Head, 80 * K, true, false},
      {"a change that does not fit goes all the same", HttpMethod::Post, 80 * K, true, true},
      {"so does a DELETE", HttpMethod::Delete, 99 * K, true, true},
      {"a change while the budget is full is refused first", HttpMethod::Put, 100 * K, false, false},
      {"and a PATCH", HttpMethod::Patch, 120 * K, false, false},
      {"a change on a connection holding answers while the server is full is refused", HttpMethod::Post, 1 * K,
       false, false, 1024 * K},
      {"a change on a connection holding nothing runs whatever others hold", HttpMethod::Post, 0, true, true,
       1024 * K},
      {"a read there is still refused", HttpMethod::Get, 0, true, false, 1024 * K},
  };
  for (const Case& c : cases) {
    const AnswerBudgets budgets{std::make_shared<AnswerBudget>(100 * K), std::make_shared<AnswerBudget>(1024 * K)};
    budgets.connection->take(c.held);
    budgets.server->take(c.others);
    EXPECT_EQ(budgets.admit_request(c.method), c.runs) << c.name;
    if (!c.runs) continue;
    auto lease = budgets.admit(c.method, 50 * K);
    EXPECT_EQ(lease.has_value(), c.answered) << c.name;
    const std::size_t counted = c.answered ? 50 * K : 0;
    EXPECT_EQ(budgets.connection->held(), c.held + counted) << c.name;
    EXPECT_EQ(budgets.server->held(), c.others + counted) << c.name;
    lease.reset();
    EXPECT_EQ(budgets.connection->held(), c.held) << c.name;
    EXPECT_EQ(budgets.server->held(), c.others) << c.name;
  }
}

TEST(AnswerBudget, TheRefusalsSayWhoseAnswersHoldTheRoomAndKeepTheCrossOriginFields) {
  // A connection budget of 100 KiB holding `own`, the server's of 200 KiB
  // holding `own` and `others`.
  struct Case {
    std::string name;
    std::size_t own, others;
    HttpMethod method;
    std::size_t bytes;  // a read's answer
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a change while its own answers fill its connection's budget", 100 * K, 0, HttpMethod::Post, 0,
       "this connection's answers not yet read fill its answer memory; read them, then retry"},
      {"a change while the server is full of others' answers", 10 * K, 190 * K, HttpMethod::Post, 0,
       "this connection's answers not yet read hold memory while other clients' fill the server's answer memory; "
       "read them, then retry"},
      {"a read its own answers leave no room for", 80 * K, 0, HttpMethod::Get, 30 * K,
       "this connection's other answers not yet read hold the memory this answer needs; retry when they are read"},
      {"a read others' answers leave no room for", 10 * K, 180 * K, HttpMethod::Get, 30 * K,
       "other clients' answers not yet read hold the memory this answer needs; retry when they are read"},
  };
  for (const Case& c : cases) {
    const AnswerBudgets budgets{std::make_shared<AnswerBudget>(100 * K), std::make_shared<AnswerBudget>(200 * K)};
    budgets.connection->take(c.own);
    budgets.server->take(c.own + c.others);
    HttpResponse refused = json_text_response(std::string(kLarge, 'x'));
    refused.headers.set("access-control-allow-origin", "http://127.0.0.1:3000");
    refused.headers.set("vary", "Origin");
    HttpResponse answer;
    if (changes_state(c.method)) {
      ASSERT_FALSE(budgets.admit_request(c.method)) << c.name;
      answer = over_budget_response(budgets.whose_room_refused_request());
    } else {
      ASSERT_FALSE(budgets.admit(c.method, c.bytes)) << c.name;
      answer = over_budget_response(refused, budgets.whose_room_refused_answer(c.bytes));
      ASSERT_NE(answer.headers.find("access-control-allow-origin"), nullptr) << c.name;
      EXPECT_EQ(*answer.headers.find("access-control-allow-origin"), "http://127.0.0.1:3000") << c.name;
      ASSERT_NE(answer.headers.find("vary"), nullptr) << c.name;
    }
    EXPECT_EQ(answer.status, 503) << c.name;
    EXPECT_EQ(*answer.headers.find("content-type"), "application/json") << c.name;
    EXPECT_EQ(Json::parse(answer.body).at("error").get<std::string>(), c.error) << c.name;
  }
}

// ---- who gives way when an answer finds no room -----------------------------------

using Clock = TakeProgress::Clock;
using std::chrono::seconds;

// The time the budgets judge their holders at; each holder's client kept up
// to a mark chosen before it, so that who takes is settled by the case alone.
const Clock::time_point kNow = Clock::time_point{} + std::chrono::hours(1);

// Answers held on two connections sharing one server budget, each with its
// client's progress; ending one records its name.
class Holders {
 public:
  Holders(std::size_t connection_limit, std::size_t server_limit)
      : server_(std::make_shared<AnswerBudget>(server_limit, [] { return kNow; })) {
    for (int i = 0; i < 2; ++i) {
      connections_.push_back(std::make_shared<AnswerBudget>(connection_limit, [] { return kNow; }));
    }
  }

  // An answer named `name` whose client has kept up to `behind` before now
  // (no progress at all when nullopt); `as` names a holder whose progress it
  // shares (the one asking holds the answers it asked for before).
  bool admit(const std::string& name, int connection, std::size_t bytes, std::optional<seconds> behind,
             const std::string& as = {}) {
    std::shared_ptr<const TakeProgress> progress;
    if (!as.empty()) {
      progress = progress_.at(as);
    } else if (behind) {
      progress = std::make_shared<TakeProgress>(kNow - *behind);
    }
    progress_[name] = progress;
    AnswerHolder holder{progress, [this, name] { ended_.push_back(name); }};
    auto lease =
        admit_answer(bytes, connection < 0 ? nullptr : connections_[connection], server_, std::move(holder));
    if (lease) leases_[name] = std::move(*lease);
    return lease.has_value();
  }
  void release(const std::string& name) { leases_.erase(name); }

  const std::vector<std::string>& ended() const { return ended_; }
  std::size_t connection_held(int connection) const { return connections_[connection]->held(); }
  std::size_t server_held() const { return server_->held(); }
  std::size_t lease_bytes(const std::string& name) const { return leases_.at(name).bytes(); }

 private:
  std::shared_ptr<AnswerBudget> server_;
  std::vector<std::shared_ptr<AnswerBudget>> connections_;
  std::map<std::string, std::shared_ptr<const TakeProgress>> progress_;
  std::map<std::string, AnswerLease> leases_;
  std::vector<std::string> ended_;
};

// A read refused for room says whether the answers that hold it are being
// read: their clients have been followed a grace or longer and still take.
TEST(AnswerBudget, ARefusalNamesTheAnswersThatHoldTheRoomAsBeingReadWhenTheirClientsTake) {
  const std::string reading =
      "answers other clients are still reading hold the memory this answer needs; retry when they are read";
  const std::string unread =
      "other clients' answers not yet read hold the memory this answer needs; retry when they are read";
  struct Case {
    std::string name;
    seconds followed;  // since its answer began
    bool took;         // its client took all it could at the least rate
    const std::string& error;
  };
  const std::vector<Case> cases = {
      {"a client that has taken its answer for longer than the grace", seconds(10), true, reading},
      {"a client that took for a second: not judged yet", seconds(1), true, unread},
      {"a client that began a second ago and took nothing", seconds(1), false, unread},
      {"a client whose answer has just begun", seconds(0), false, unread},
  };
  for (const Case& c : cases) {
    auto server = std::make_shared<AnswerBudget>(200 * K, [] { return kNow; });
    auto progress = std::make_shared<TakeProgress>(kNow - c.followed);
    if (c.took) progress->took(kMinTakeRate * static_cast<std::uint64_t>(c.followed.count()), kNow);
    std::optional<AnswerLease> held = admit_answer(180 * K, nullptr, server, AnswerHolder{progress, [] {}});
    ASSERT_TRUE(held) << c.name;
    const AnswerBudgets budgets{nullptr, server};
    ASSERT_FALSE(budgets.admit(HttpMethod::Get, 30 * K)) << c.name;
    const HttpResponse answer = over_budget_response(HttpResponse{}, budgets.whose_room_refused_answer(30 * K));
    EXPECT_EQ(answer.status, 503) << c.name;
    EXPECT_EQ(Json::parse(answer.body).at("error").get<std::string>(), c.error) << c.name;
  }
}

TEST(AnswerBudget, TheHoldersThatTookNothingLongestGiveWayAndNeverATakerNorTheAsker) {
  struct Held {
    std::string name;
    int connection;
    std::size_t bytes;
    std::optional<seconds> behind;
  };
  struct Case {
    std::string name;
    std::size_t connection_limit, server_limit;
    std::vector<Held> held;
    Held asks;
    std::string asker_holds;  // the holder whose progress the asker's is
    bool admitted;
    std::vector<std::string> ended;  // in the order they were ended
    std::size_t server_held;         // after
  };
  const seconds taking{0}, trickled{1};  // both within kTakingGrace
  const std::vector<Case> cases = {
      {"the one that kept up least far gives way, not a taker beside it",
       1000 * K,
       100 * K,
       {{"behind 10 s", 0, 40 * K, seconds(10)}, {"behind 30 s", 1, 40 * K, seconds(30)}, {"taker", 0, 20 * K, taking}},
       {"fresh", -1, 30 * K, taking},
       "",
       true,
       {"behind 30 s"},
       90 * K},
      {"as many give way as it needs, those behind longest first",
       1000 * K,
       100 * K,
       {{"behind 5 s", 0, 30 * K, seconds(5)}, {"behind 20 s", 1, 30 * K, seconds(20)},
        {"behind 10 s", 0, 30 * K, seconds(10)}},
       {"fresh", -1, 70 * K, taking},
       "",
       true,
       {"behind 20 s", "behind 10 s"},
       100 * K},
      {"refused while every holder takes, a trickle as much as a taker",
       1000 * K,
       100 * K,
       {{"taker", 0, 50 * K, taking}, {"just behind", 1, 50 * K, trickled}},
       {"fresh", -1, 30 * K, taking},
       "",
       false,
       {},
       100 * K},
      {"no one is ended for room that would still be too little: a holder without progress counts as taking",
       1000 * K,
       100 * K,
       {{"unjudged", 0, 60 * K, std::nullopt}, {"behind", 1, 40 * K, seconds(10)}},
       {"fresh", -1, 50 * K, taking},
       "",
       false,
       {},
       100 * K},
      {"the one asking is never ended, however long it took nothing",
       1000 * K,
       100 * K,
       {{"its own earlier answer", 0, 60 * K, seconds(60)}, {"taker", 1, 40 * K, taking}},
       {"fresh", 0, 50 * K, taking},
       "its own earlier answer",
       false,
       {},
       100 * K},
      {"a connection's budget makes room among its own answers, the server's having room",
       50 * K,
       1000 * K,
       {{"own, behind", 0, 30 * K, seconds(10)}, {"own taker", 0, 20 * K, taking},
        {"other's, behind longer", 1, 30 * K, seconds(100)}},
       {"fresh", 0, 30 * K, taking},
       "",
       true,
       {"own, behind"},
       80 * K},
      {"no one is ended where the other budget refuses all the same",
       50 * K,
       100 * K,
       {{"own, behind", 0, 40 * K, seconds(10)}, {"other's taker", 1, 60 * K, taking}},
       {"fresh", 0, 45 * K, taking},
       "",
       false,
       {},
       100 * K},
      {"once every holder gave way the budget is idle and takes any size",
       1000 * K,
       100 * K,
       {{"behind 10 s", 0, 60 * K, seconds(10)}, {"behind 5 s", 1, 40 * K, seconds(5)}},
       {"huge", -1, 500 * K, taking},
       "",
       true,
       {"behind 10 s", "behind 5 s"},
       500 * K},
  };
  for (const Case& c : cases) {
    Holders holders(c.connection_limit, c.server_limit);
    for (const Held& held : c.held) {
      ASSERT_TRUE(holders.admit(held.name, held.connection, held.bytes, held.behind)) << c.name << ": " << held.name;
    }
    EXPECT_EQ(holders.admit(c.asks.name, c.asks.connection, c.asks.bytes, c.asks.behind, c.asker_holds), c.admitted)
        << c.name;
    EXPECT_EQ(holders.ended(), c.ended) << c.name;
    EXPECT_EQ(holders.server_held(), c.server_held) << c.name;
    // What gave way was uncounted at once, and its lease gives back nothing
    // more when its answer goes at last; the others give back their own.
    for (const std::string& name : c.ended) EXPECT_EQ(holders.lease_bytes(name), 0u) << c.name << ": " << name;
    for (const Held& held : c.held) holders.release(held.name);
    if (c.admitted) holders.release(c.asks.name);
    EXPECT_EQ(holders.server_held(), 0u) << c.name;
    EXPECT_EQ(holders.connection_held(0), 0u) << c.name;
    EXPECT_EQ(holders.connection_held(1), 0u) << c.name;
  }
}

// Of the holders that do not take, the one that took less gives way first,
// however long another has been behind: a reader slower than the rate keeps
// its place, and one whose kernel took megabytes at once and hands them on
// slowly (curl at its --limit-rate) goes after clients that took less.
TEST(AnswerBudget, AHolderThatDoesNotTakeGivesWayAfterEveryHolderThatTookLess) {
  struct Held {
    std::string name;
    seconds followed, behind;
    std::uint64_t took;  // bytes, when it began to be followed
  };
  struct Case {
    std::string name;
    std::vector<Held> held;
    std::vector<std::string> ended;  // in the order they were ended
  };
  const std::vector<Case> cases = {
      {"a reader at a quarter of the rate for 100 s after a newer client that took 4 KiB",
       {{"slow reader", seconds(100), seconds(75), 1'600'000}, {"non-reader", seconds(10), seconds(10), 4096}},
       {"non-reader"}},
      {"a client whose kernel took 7 MB in its first second after newcomers that took their 4 KiB",
       {{"curl", seconds(10), seconds(9), 7'000'000},
        {"non-reader", seconds(5), seconds(5), 4096},
        {"later non-reader", seconds(3), seconds(3), 4096}},
       {"non-reader", "later non-reader"}},
  };
  for (const Case& c : cases) {
    // Room for all but what one more answer needs beside them.
    const std::size_t each = 40 * K;
    auto server = std::make_shared<AnswerBudget>(each * c.held.size(), [] { return kNow; });
    std::vector<std::string> ended;
    std::vector<AnswerLease> leases;
    for (const Held& held : c.held) {
      auto progress = std::make_shared<TakeProgress>(kNow - held.followed);
      progress->took(held.took, kNow - held.followed);
      progress->server_waited(held.followed - held.behind, kNow);
      auto lease = admit_answer(each, nullptr, server,
                                AnswerHolder{progress, [&ended, name = held.name] { ended.push_back(name); }});
      ASSERT_TRUE(lease) << c.name << ": " << held.name;
      leases.push_back(std::move(*lease));
    }
    // Fits once as many as the case ends gave way, and not before.
    EXPECT_TRUE(admit_answer(each * (c.ended.size() - 1) + each / 2, nullptr, server)) << c.name;
    EXPECT_EQ(ended, c.ended) << c.name;
  }
}

// What makes room is what clients took lately, not what they took once: a
// client that read a burst just past its grace and then nothing is, seconds
// later, a client that takes nothing, and gives way before a newcomer whose
// first buffers it took lately, or curl between the steps in which it takes
// at its --limit-rate. Each client's takes are given as (seconds after its
// start, bytes).
TEST(AnswerBudget, AClientThatTookABurstAndStoppedGivesWayBeforeOneThatTakes) {
  struct Held {
    std::string name;
    seconds followed;
    std::vector<std::pair<double, std::uint64_t>> takes;
  };
  // 80 such clients held the audit of 30 MB each, reconnecting when ended.
  const Held burst{"4 MiB of buffers, 8 MB at 2.5 s, then nothing", seconds(40), {{0, 4 << 20}, {2.5, 8'000'000}}};
  auto curl_steps = [](int seconds_followed) {
    std::vector<std::pair<double, std::uint64_t>> takes{{0.5, 7'000'000}};
    for (int at = 10; at < seconds_followed; at += 10) takes.emplace_back(at, 3'000'000);
    return takes;
  };
  struct Case {
    std::string name;
    std::vector<Held> held;
    std::vector<std::string> ended;  // in the order they were ended
  };
  const std::vector<Case> cases = {
      {"a newcomer that took its first 7 MB 7.5 s ago stays; the burst goes",
       {burst, {"newcomer curl", seconds(8), curl_steps(8)}},
       {burst.name}},
      {"curl between its steps stays; the burst goes",
       {{"curl", seconds(56), curl_steps(56)}, burst},
       {burst.name}},
      {"a burst still in the window goes after a newcomer that took less lately",
       {{"newcomer curl", seconds(8), curl_steps(8)}, {"recent burst", seconds(12), {{0, 4 << 20}, {2.5, 8'000'000}}}},
       {"newcomer curl"}},
  };
  for (const Case& c : cases) {
    const std::size_t each = 40 * K;
    auto server = std::make_shared<AnswerBudget>(each * c.held.size(), [] { return kNow; });
    std::vector<std::string> ended;
    std::vector<AnswerLease> leases;
    for (const Held& held : c.held) {
      const Clock::time_point start = kNow - held.followed;
      auto progress = std::make_shared<TakeProgress>(start);
      for (const auto& [after, bytes] : held.takes) {
        progress->took(bytes, start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(after)));
      }
      auto lease = admit_answer(each, nullptr, server,
                                AnswerHolder{progress, [&ended, name = held.name] { ended.push_back(name); }});
      ASSERT_TRUE(lease) << c.name << ": " << held.name;
      leases.push_back(std::move(*lease));
    }
    EXPECT_TRUE(admit_answer(each / 2, nullptr, server)) << c.name;
    EXPECT_EQ(ended, c.ended) << c.name;
  }
}

// Eight threads admit answers whose clients take nothing against one budget,
// each ending the others' to make room while their owners let them go: every
// answer is ended at most once, the budget never holds more than its limit,
// and all of it comes back.
TEST(AnswerBudget, ThreadsEndingEachOthersHoldersNeverEndOneTwiceNorLoseABudgetByte) {
  auto server = std::make_shared<AnswerBudget>(100 * K);
  constexpr int kThreads = 8, kAnswers = 2'000;
  std::vector<std::atomic<int>> ends(kThreads * kAnswers);
  std::atomic<std::size_t> worst{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<AnswerLease> kept;
      for (int i = 0; i < kAnswers; ++i) {
        std::atomic<int>* count = &ends[t * kAnswers + i];
        AnswerHolder holder{std::make_shared<TakeProgress>(Clock::now() - std::chrono::minutes(1)),
                            [count] { count->fetch_add(1); }};
        if (auto lease = admit_answer(30 * K, nullptr, server, std::move(holder))) kept.push_back(std::move(*lease));
        if (kept.size() > 4) kept.erase(kept.begin());
        std::size_t held = server->held(), seen = worst.load();
        while (held > seen && !worst.compare_exchange_weak(seen, held)) {
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const std::atomic<int>& count : ends) ASSERT_LE(count.load(), 1);
  EXPECT_LE(worst.load(), 100 * K);
  EXPECT_EQ(server->held(), 0u);
}

}  // namespace
}  // namespace morva::server
