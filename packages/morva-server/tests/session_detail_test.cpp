// A session's detail repeats every kept watcher output and finding, which
// quote clients' texts: a hundred megabytes for some sessions. Past a small
// answer it is written from the kept entries as the client takes it, byte
// for byte the detail built whole, so a reader holds pointers and a frame:
// one that takes slowly denies no other reader room, many readers of one
// large detail are all served, and answers up to kSmallAnswerBytes always go.
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http.hpp>

#include "analysis/report_stream.h"
#include "http/answer_body.h"
#include "http/answer_budget.h"
#include "http/http_server.h"
#include "raw_client.h"
#include "routes/routes.h"
#include "routes/sessions.h"
#include "session/session_lists.h"
#include "session/store.h"
#include "temp_home.h"
#include "views/sessions.h"

namespace morva::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// 2026-01-01T00:00:00Z
constexpr std::int64_t kDay = 1767225600;
Timestamp at(std::int64_t second) { return Timestamp{kDay + second, 0}; }

Session plain_session(const std::string& id) {
  Session session = Session::create(id, "fix the bug", "claude-code", "solo");
  session.created_at = at(0);
  session.events.push_back(events::Started{"root", "fix the bug", at(0)}, std::nullopt);
  session.events.push_back(
      events::ToolCallStart{"root", "Read", Json::object({{"file_path", "/src/main.rs"}}), at(1)}, std::nullopt);
  session.event_count = 2;
  session.prompt_history.push_back("please fix the bug");
  return session;
}

// Outputs and findings quoting `quote`, as the watchers and the
// hallucination rule quote a client's path: `outputs` outputs and `findings`
// of each kind of finding.
void add_quotes(Session& session, const std::string& quote, std::size_t outputs, std::size_t findings) {
  for (std::size_t i = 0; i < outputs; ++i) {
    session.observations.push(
        Json::object({{"dimension", "files"}, {"path", quote + std::to_string(i)}, {"count", i}}),
        kKeptBatchObservations);
  }
  for (std::size_t i = 0; i < findings; ++i) {
    const std::string message = "Agent referenced non-existent file: " + quote + std::to_string(i);
    session.detections.push_back(Json::object(
        {{"category", "hallucination"}, {"severity", "Warning"}, {"confidence", 1.0}, {"description", message}}));
    session.interventions.push_back(Json::object({{"strategy", "replace"}, {"action", message}}));
    session.strategy_results.push_back(Json::object({{"strategy", "replace"}, {"reasoning", message}}));
  }
}

// A detail of some `megabytes` MB: far more than the small budgets below.
Session large_session(const std::string& id, std::size_t megabytes) {
  Session session = plain_session(id);
  add_quotes(session, "/no/such/" + std::string(20'000, 'p'), 25 * megabytes, 8 * megabytes);
  return session;
}

std::string whole_detail(const Session& session) { return to_json_compact(session_detail_json(session)); }

// ---- written from the kept entries ------------------------------------------------

TEST(SessionDetail, TheWrittenDetailIsTheDetailBuiltWholeByteForByte) {
  struct Case {
    const char* name;
    std::function<Session()> make;
  };
  const Case cases[] = {
      {"no outputs nor findings", [] { return plain_session("plain"); }},
      {"outputs only",
       [] {
         Session s = plain_session("outputs");
         add_quotes(s, std::string(30'000, 'o'), 40, 0);
         return s;
       }},
      {"findings only",
       [] {
         Session s = plain_session("findings");
         add_quotes(s, std::string(30'000, 'f'), 0, 40);
         return s;
       }},
      {"entries larger than a frame, and every text escaped",
       [] {
         Session s = plain_session("quote\"\x01\xC3\xA9");
         s.task = std::string(5000, '\x02') + "\xE2\x82\xAC";
         s.status = SessionStatus::Completed;
         s.completed_at = at(9);
         s.health_score = HealthScore{"agent\n", 0.25, {}, HealthTrend::Degrading};
         s.result = HarnessRunResult{"root", 3, 2, 1, true};
         add_quotes(s, std::string(2 * kAnswerFrameBytes, '\x03'), 2, 1);
         return s;
       }},
      {"a large one", [] { return large_session("large", 4); }},
  };
  for (const Case& c : cases) {
    const Session session = c.make();
    const std::shared_ptr<StreamBody> body = session_detail_body(session);
    EXPECT_LE(body->built_bytes(), session_detail_built_bound(session)) << c.name;
    EXPECT_TRUE(drain_body(*body) == whole_detail(session)) << c.name;
    EXPECT_GE(session_detail_bound(session), whole_detail(session).size()) << c.name;
  }
}

// A reader takes a pointer to each kept entry, not a copy, and lets each go
// once it has written it: what it builds is the short members and the
// pointers, however large the lists it repeats.
TEST(SessionDetail, AReaderHoldsPointersToTheKeptEntriesUntilItWritesThem) {
  const Session session = large_session("large", 4);
  const std::shared_ptr<StreamBody> body = session_detail_body(session);
  EXPECT_LT(body->built_bytes(), kSmallAnswerBytes);
  EXPECT_EQ(session.observations.ref(0).use_count(), 2);
  EXPECT_EQ(session.strategy_results.ref(0).use_count(), 2);
  const std::string text = drain_body(*body);
  EXPECT_GT(text.size(), 3'000'000u);
  EXPECT_EQ(session.observations.ref(0).use_count(), 1);
  EXPECT_EQ(session.observations.ref(session.observations.size() - 1).use_count(), 1);
  EXPECT_EQ(session.strategy_results.ref(0).use_count(), 1);
}

// ---- admitted beside others -----------------------------------------------------------

// A route's answer, run on a private loop.
using Route = std::function<asio::awaitable<HttpResponse>(SessionStore, PathText, ServerAnswers)>;
HttpResponse answer_of(const Route& route, const SessionStore& store, const std::string& id,
                       std::shared_ptr<AnswerBudget> budget) {
  asio::io_context io;
  HttpResponse out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> {
        // Variables of their own: GCC 12 destroys a temporary twice when it
        // shares a full-expression with co_await.
        PathText path{id};
        ServerAnswers answers{std::move(budget)};
        out = co_await route(store, std::move(path), std::move(answers));
      },
      [](std::exception_ptr error) { EXPECT_FALSE(error); });
  io.run();
  return out;
}

// What the transport counts of an answer once its handler is done.
std::size_t counted_bytes(const HttpResponse& answer) {
  return answer.stream ? answer.stream->built_bytes() : answer.body.size();
}

// Beside a reader that holds room and takes its answer (so that it cannot be
// made to give way), another session's detail and analysis, small answers,
// are served at once and go out whatever the budget holds; so is another
// large detail, which builds no more than a small one. The reader that holds
// room is a taker of a large detail whose body is not pulled, or any answer
// that holds the whole budget.
TEST(SessionDetail, SmallAnswersGoWhileTakersHoldTheBudget) {
  constexpr std::size_t kBudget = 256 * 1024;
  SessionStore store;
  store.put(large_session("large", 4));
  store.put(large_session("other large", 1));
  store.put(plain_session("small"));

  struct Holder {
    const char* name;
    std::function<std::optional<AnswerLease>(const std::shared_ptr<AnswerBudget>&, HttpResponse&)> hold;
  };
  const Holder holders[] = {
      {"a taker of a large detail",
       [&](const std::shared_ptr<AnswerBudget>& budget, HttpResponse& kept) {
         kept = answer_of(get_session, store, "large", budget);
         EXPECT_EQ(kept.status, 200);
         // Admitted as the transport admits it, held by a client that takes.
         return AnswerBudgets{nullptr, budget}.admit(HttpMethod::Get, counted_bytes(kept), AnswerHolder{});
       }},
      {"room held whole by a taker",
       [](const std::shared_ptr<AnswerBudget>& budget, HttpResponse&) {
         return admit_answer(kBudget, nullptr, budget, AnswerHolder{});
       }},
  };
  struct Read {
    const char* name;
    Route route;
    std::string id;
    bool detail;
  };
  const Read reads[] = {
      {"a small detail", get_session, "small", true},
      {"a small analysis", get_session_analysis, "small", false},
      {"another large detail", get_session, "other large", true},
  };
  for (const Holder& holder : holders) {
    auto budget = std::make_shared<AnswerBudget>(kBudget);
    HttpResponse kept;
    const std::optional<AnswerLease> held = holder.hold(budget, kept);
    ASSERT_TRUE(held) << holder.name;
    for (const Read& read : reads) {
      SCOPED_TRACE(std::string(holder.name) + ", " + read.name);
      const auto began = std::chrono::steady_clock::now();
      const HttpResponse answer = answer_of(read.route, store, read.id, budget);
      EXPECT_EQ(answer.status, 200) << answer.body;
      // Served at once, not once a wait for room ran out.
      EXPECT_LT(std::chrono::steady_clock::now() - began, kTakingGrace);
      EXPECT_LE(counted_bytes(answer), kSmallAnswerBytes);
      const AnswerBudgets budgets{nullptr, budget};
      EXPECT_TRUE(budgets.admit(HttpMethod::Get, counted_bytes(answer), AnswerHolder{}));
      if (read.detail) {
        const std::string text = answer.stream ? drain_body(*answer.stream) : answer.body;
        EXPECT_TRUE(text == whole_detail(*store.find(read.id)->read_blocking()));
      }
    }
  }
}

// ---- on the wire ------------------------------------------------------------------------

// The whole answer from its raw bytes, head and chunked body.
std::optional<testing::Response> parse_response(const std::string& raw) {
  boost::beast::http::response_parser<boost::beast::http::string_body> parser;
  parser.eager(true);
  parser.body_limit(256 * 1024 * 1024);
  boost::system::error_code error;
  parser.put(asio::buffer(raw), error);
  if (error || !parser.is_done()) return std::nullopt;
  return parser.release();
}

class SessionDetailOnTheWire : public ::testing::Test {
 protected:
  // The answers' budgets, in all and per connection: the large detail is
  // some thirty times larger.
  static constexpr std::size_t kBudget = 64 * 1024;

  void SetUp() override {
    store_.put(large_session("large", 2));
    auto bound = bind_loopback(io_.get_executor(), 0);
    ASSERT_TRUE(bound.listener) << bound.error.message();
    port_ = bound.listener->local_endpoint().port();
    auto service = std::make_shared<const HttpService>(create_router(store_), OriginPolicy::for_port(port_));
    ServeOptions options;
    options.answer_budget = kBudget;
    options.connection_answer_budget = kBudget;
    server_ = std::make_unique<HttpServer>(std::move(*bound.listener), std::move(service), options);
    done_ = asio::co_spawn(io_, server_->run(), asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    server_->stop();
    EXPECT_EQ(done_.wait_for(10s), std::future_status::ready);
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  testing::TempHome home_;
  SessionStore store_;
  asio::io_context io_;
  std::vector<std::thread> threads_;
  std::unique_ptr<HttpServer> server_;
  std::future<void> done_;
  std::uint16_t port_ = 0;
};

// Twenty clients ask for one detail of megabytes at once, each reading on
// only once all of them have the head of their answer: every one is served,
// whole and the same, none refused for want of room and none cut for
// waiting on the others.
TEST_F(SessionDetailOnTheWire, ManyReadersOfALargeDetailAtOnceAllGetItWhole) {
  constexpr int kReaders = 20;
  const std::string want = whole_detail(*store_.find("large")->read_blocking());
  ASSERT_GT(want.size(), 30 * kBudget);
  std::barrier heads(kReaders);
  std::vector<std::optional<testing::Response>> answers(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      testing::RawClient client(port_, 30s);
      std::optional<std::string> head;
      if (client.connected() && client.Send(client.Request("GET", "/api/v1/sessions/large"))) {
        head = client.ReceiveThrough("\r\n\r\n");
      }
      heads.arrive_and_wait();
      if (!head) return;
      std::optional<std::string> rest = head->find("chunked") != std::string::npos
                                            ? client.ReceiveThrough("\r\n0\r\n\r\n")
                                            : std::optional<std::string>(std::string());
      if (rest) answers[i] = parse_response(*head + *rest);
    });
  }
  for (std::thread& reader : readers) reader.join();
  for (int i = 0; i < kReaders; ++i) {
    ASSERT_TRUE(answers[i]) << "reader " << i << ": no whole answer";
    EXPECT_EQ(answers[i]->result_int(), 200) << "reader " << i << ": " << answers[i]->body().substr(0, 200);
    EXPECT_TRUE(answers[i]->body() == want) << "reader " << i << ": not the detail built whole";
  }
}

}  // namespace
}  // namespace morva::server
