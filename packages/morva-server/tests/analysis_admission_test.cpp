// The analysis report, and a session's detail, are admitted against the
// server's answer budget before they are built when what they build may be
// large: for a bound found without building them, which watcher outputs
// that quote clients' texts raise (the analysis writes findings from the
// kept ones, the detail outputs and findings both), so a reader refused
// builds nothing and costs nothing, and a reader that finds the room held
// waits for it, holding nothing, rather than being refused at once.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/report_stream.h"
#include "http/answer_budget.h"
#include "http/answer_room_wait.h"
#include "views/sessions.h"
#include "routes/sessions.h"
#include "session/session_lists.h"
#include "session/store.h"

namespace morva::server {
namespace {

// 2026-01-01T00:00:00Z
constexpr std::int64_t kDay = 1767225600;
Timestamp at(std::int64_t second) { return Timestamp{kDay + second, 0}; }
Timestamp fixed_time() { return at(100); }

// The route's answer, run on a private loop.
HttpResponse analysis_answer(const SessionStore& store, const std::string& id, std::shared_ptr<AnswerBudget> budget) {
  boost::asio::io_context io;
  HttpResponse out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> {
        // Variables of their own: GCC 12 destroys a temporary twice when it
        // shares a full-expression with co_await.
        PathText path{id};
        ServerAnswers answers{std::move(budget)};
        out = co_await get_session_analysis(store, std::move(path), std::move(answers));
      },
      [](std::exception_ptr error) { EXPECT_FALSE(error); });
  io.run();
  return out;
}

// A quote at its longest (PATH_MAX bytes), each byte written as six.
const std::string kControlQuote(4096, '\x01');
// A watcher output's text that the report quotes, each byte written as six.
const std::string kControlOutput(2000, '\x02');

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

// The kept findings, each quoting `quote` as the detectors and strategies do.
void add_findings(Session& session, const std::string& quote) {
  for (std::size_t i = 0; i < kKeptFindings; ++i) {
    const std::string message = "Agent referenced non-existent file: " + quote;
    session.detections.push_back(Json::object(
        {{"category", "hallucination"}, {"severity", "Warning"}, {"confidence", 1.0}, {"description", message}}));
    const std::string action = "Replace { context_summary: \"Previous agent failed: " + message + "\" }";
    session.interventions.push_back(Json::object({{"strategy", "replace"}, {"action", action}, {"priority", 45}}));
    session.strategy_results.push_back(Json::object({{"strategy", "replace"},
                                                     {"detection", "hallucination"},
                                                     {"intervention", action},
                                                     {"priority", 45},
                                                     {"reasoning", "Replacing failed agent: " + message}}));
  }
}

// Watcher outputs of dimensions the report describes by their whole text.
void add_outputs(Session& session, const std::string& text) {
  for (std::size_t i = 0; i < kKeptBatchObservations; ++i) {
    session.observations.push(
        Json::object({{"dimension", text + std::to_string(i % 12)}, {"tool", text}, {"count", i}}),
        kKeptBatchObservations);
  }
}

struct BoundCase {
  const char* name;
  std::function<Session()> make;
};

std::vector<BoundCase> bound_cases() {
  return {
      {"a plain session", [] { return plain_session("plain"); }},
      {"findings quoting paths",
       [] {
         Session s = plain_session("paths");
         add_findings(s, "/no/such/" + std::string(4000, 'p'));
         return s;
       }},
      {"findings quoting control bytes",
       [] {
         Session s = plain_session("control findings");
         add_findings(s, kControlQuote);
         return s;
       }},
      {"outputs of unknown dimensions quoting control bytes",
       [] {
         Session s = plain_session("control outputs");
         add_outputs(s, std::string(2000, '\x02'));
         return s;
       }},
      {"every text and list at its cap, of control bytes", [] {
         const std::string control(kMaxStoredNameBytes, '\x01');
         Session s = plain_session(std::string(kMaxSessionIdBytes, '\x01'));
         s.task = std::string(kMaxTaskBytes, '\x01');
         s.status = SessionStatus::Completed;
         s.stop_reason = std::string(kMaxStopReasonBytes, '\x01');
         s.model_name = control;
         s.health_score = HealthScore{std::string(4096, '\x01'), 0.5, {}, HealthTrend::Stable};
         for (std::size_t i = 0; i < kMaxStoredNames; ++i) {
           const std::string name = std::to_string(i) + control.substr(std::to_string(i).size());
           s.tool_counts[name] = i + 1;
           s.tool_errors[name] = i;
         }
         s.context_pressure_history.assign(kKeptPressureReadings, 1e12);
         for (std::size_t i = s.events.size(); i < kKeptEvents; ++i) {
           s.events.push_back(events::OutputDelta{"root", "x", at(2)}, std::nullopt);
         }
         while (s.prompt_history.size() < kKeptPrompts) s.prompt_history.push_back("p");
         add_findings(s, kControlQuote);
         add_outputs(s, control);
         return s;
       }},
  };
}

TEST(AnalysisAdmission, TheBoundHoldsWhatIsBuilt) {
  for (const BoundCase& c : bound_cases()) {
    const Session session = c.make();
    auto body = analysis_report_body(session, fixed_time);
    EXPECT_LE(body->built_bytes(), analysis_built_bound(session)) << c.name;
  }
  // Close enough for an ordinary session that a small budget beside other
  // answers still lets it in; findings that quote clients' texts add only
  // their pointers and group rows, outputs that do raise it.
  const std::size_t plain = analysis_built_bound(plain_session("plain"));
  EXPECT_LT(plain, 128u * 1024);
  Session findings = plain_session("findings");
  add_findings(findings, kControlQuote);
  EXPECT_LT(analysis_built_bound(findings), plain + 128u * 1024);
  Session outputs = plain_session("outputs");
  add_outputs(outputs, kControlOutput);
  EXPECT_GT(analysis_built_bound(outputs), plain + kAnalysisBuiltBytes);
}

// A reader is admitted for the bound before anything is built: refused (once
// its wait for room ends), it takes nothing of the session (its prompts and
// events stay the session's alone) and the budget holds what it held;
// admitted, its body is built and the budget is left for the transport to
// count what it built.
TEST(AnalysisAdmission, ARefusedReaderBuildsNothing) {
  Session measured = plain_session("s");
  add_outputs(measured, kControlOutput);
  const std::size_t bound = analysis_built_bound(measured);
  const std::size_t built = analysis_report_body(measured, fixed_time)->built_bytes();
  ASSERT_LT(built, bound);

  struct Case {
    const char* name;
    std::size_t held;  // by other answers not yet read
    bool admitted;
  } const cases[] = {
      {"an idle server", 0, true},
      {"room for the bound", bound, true},
      // Room for what it would build, but not for its bound: asked before building.
      {"room only for what is built", 2 * bound - built - 1, false},
      {"a full budget", 2 * bound, false},
  };
  for (const Case& c : cases) {
    SessionStore store;
    Session session = plain_session("s");
    add_outputs(session, kControlOutput);
    store.put(std::move(session));
    auto budget = std::make_shared<AnswerBudget>(2 * bound);
    budget->take(c.held);
    const HttpResponse answer = analysis_answer(store, "s", budget);
    EXPECT_EQ(answer.stream != nullptr, c.admitted) << c.name;
    EXPECT_EQ(budget->held(), c.held) << c.name;
    std::optional<ReadGuard<Session>> kept = store.list().front()->try_read();
    ASSERT_TRUE(kept) << c.name;
    EXPECT_EQ((*kept)->prompt_history.ref(0).use_count(), c.admitted ? 2 : 1) << c.name;
    // The route's report is of the time it is built: a few bytes apart.
    if (answer.stream) {
      EXPECT_GE(answer.stream->built_bytes() + 64, built) << c.name;
      EXPECT_LE(answer.stream->built_bytes(), built + 64) << c.name;
    }
  }
}

TEST(AnalysisAdmission, TheRouteAnswers503WhenRefusedAndFindsMissingSessions) {
  SessionStore store;
  Session session = plain_session("s");
  add_outputs(session, kControlOutput);
  store.put(std::move(session));
  auto budget = std::make_shared<AnswerBudget>(kAnalysisBuiltBytes);
  budget->take(1);

  const HttpResponse refused = analysis_answer(store, "s", budget);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.stream, nullptr);
  EXPECT_NE(refused.body.find("retry when they are read"), std::string::npos) << refused.body;

  budget->give_back(1);
  const HttpResponse admitted = analysis_answer(store, "s", budget);
  EXPECT_EQ(admitted.status, 200);
  EXPECT_NE(admitted.stream, nullptr);

  const HttpResponse missing = analysis_answer(store, "t", budget);
  EXPECT_EQ(missing.stream, nullptr);
  EXPECT_NE(missing.body.find("not found"), std::string::npos) << missing.body;
}

// Both routes, for a session whose short members are large (its task at its
// cap, of bytes written as six each), beside room that another reader
// holds: one that is reading gives it back as it ends, and the fresh reader,
// having waited holding nothing, is served; room held all through its wait
// gets 503, with nothing built. A missing session is told at once either
// way.
TEST(AnalysisAdmission, AReaderWaitsForRoomAnotherReaderIsTaking) {
  using Route = std::function<boost::asio::awaitable<HttpResponse>(SessionStore, PathText, ServerAnswers)>;
  struct RouteCase {
    const char* name;
    Route route;
    std::function<std::size_t(const Session&)> bound;
  };
  const RouteCase routes[] = {
      {"analysis", get_session_analysis, analysis_built_bound},
      {"detail", get_session, session_detail_bound},
  };
  struct Case {
    const char* name;
    std::string id;
    std::optional<std::chrono::milliseconds> given_back_after;  // none: held all through
    int status;
  };
  const Case cases[] = {
      {"room given back while it waits", "s", std::chrono::milliseconds(100), 200},
      {"room held all through its wait", "s", std::nullopt, 503},
      {"a missing session", "t", std::nullopt, 200},
  };
  for (const RouteCase& r : routes) {
    for (const Case& c : cases) {
      SessionStore store;
      Session session = plain_session("s");
      session.task = std::string(kMaxTaskBytes, '\x01');
      add_outputs(session, kControlOutput);
      const std::size_t bound = r.bound(session);
      store.put(std::move(session));
      // Held by a reader that is taking its answer: it cannot be ended.
      auto budget = std::make_shared<AnswerBudget>(2 * bound);
      std::optional<AnswerLease> taking = admit_answer(2 * bound, nullptr, budget);
      ASSERT_TRUE(taking);

      boost::asio::io_context io;
      HttpResponse answer;
      std::size_t held_when_answered = 0;
      boost::asio::co_spawn(
          io, [&]() -> boost::asio::awaitable<void> {
            PathText path{c.id};
            ServerAnswers answers{budget};
            answer = co_await r.route(store, std::move(path), std::move(answers));
            held_when_answered = budget->held();
          },
          [](std::exception_ptr error) { EXPECT_FALSE(error); });
      if (c.given_back_after) {
        boost::asio::co_spawn(
            io, [&]() -> boost::asio::awaitable<void> {
              boost::asio::steady_timer read_meanwhile(io, *c.given_back_after);
              co_await read_meanwhile.async_wait(boost::asio::use_awaitable);
              taking.reset();
            },
            boost::asio::detached);
      }
      io.run();
      EXPECT_EQ(answer.status, c.status) << r.name << ", " << c.name << ": " << answer.body;
      if (c.status == 503) {
        EXPECT_NE(answer.body.find("retry when they are read"), std::string::npos) << r.name << ": " << answer.body;
      }
      if (c.id != "s") {
        EXPECT_NE(answer.body.find("not found"), std::string::npos) << r.name << ": " << answer.body;
      }
      // Whatever it built, it holds no room of its own once answered: the
      // transport counts what goes out.
      EXPECT_EQ(held_when_answered, taking ? taking->bytes() : 0) << r.name << ", " << c.name;
    }
  }
}

// The detail's bound is at least what it writes, for a session whose kept
// outputs and findings quote long texts and one of ordinary size.
TEST(AnalysisAdmission, TheDetailsBoundCoversItsText) {
  Session plain = plain_session("plain");
  EXPECT_GE(session_detail_bound(plain), session_detail_json(plain).dump().size());
  Session quoting = plain_session("quoting");
  add_outputs(quoting, kControlOutput);
  add_findings(quoting, kControlQuote);
  EXPECT_GE(session_detail_bound(quoting), session_detail_json(quoting).dump().size());
}

}  // namespace
}  // namespace morva::server
