// The answers that grow with what the server holds, as they are sent: piece
// by piece from the kept events (audit trail, replay), a bounded frame at a
// time (analysis, session list). Each is compared byte for byte with the
// answer built whole, and shown to hold the events by pointer, not by copy.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analysis/report_stream.h"
#include "analysis/session_analysis.h"
#include "base/channels/live_account.h"
#include "http/answer_body.h"
#include "morva/model/json.h"
#include "session/session_lists.h"
#include "session/store.h"
#include "views/audit.h"
#include "views/session_list_stream.h"
#include "views/sessions.h"

namespace morva::server {
namespace {

// 2026-01-01T00:00:00Z
constexpr std::int64_t kDay = 1767225600;
Timestamp at(std::int64_t second) { return Timestamp{kDay + second, 0}; }

AgentEvent started(std::string task) { return events::Started{"root", std::move(task), at(0)}; }
AgentEvent prompt(std::string text, std::int64_t second = 1) {
  return events::MessageSent{"user", {"root"}, MessageContent{content::Text{std::move(text)}}, at(second)};
}
AgentEvent tool_start(std::string tool, Json args, std::int64_t second = 2) {
  return events::ToolCallStart{"root", std::move(tool), std::move(args), at(second)};
}
AgentEvent tool_end(std::string tool, std::string content, std::int64_t second = 3) {
  return events::ToolCallEnd{"root", std::move(tool), ToolResult{std::move(content), false, 12, 3}, at(second)};
}
AgentEvent usage() { return events::TokenUsage{"root", 10, 20, 0, 0, "claude-sonnet", at(4)}; }
AgentEvent completed(std::string summary) { return events::Completed{"root", std::move(summary), at(9)}; }
// Structured message content that is not an object has no JSON form.
AgentEvent unwritable() {
  return events::MessageSent{"a", {"b"}, MessageContent{content::Structured{Json::array({"x"})}}, at(5)};
}

Json shell(std::string command) { return Json::object({{"command", std::move(command)}}); }

const std::string kEscapes = "quote \" backslash \\ tab \t newline \n nul " + std::string(1, '\0') + " ctrl \x01";
const std::string kUnicode = "caf\u00e9 \u2192 \U0001F600 \xff bad byte";

struct Shape {
  std::string name;
  std::vector<AgentEvent> events;
  std::vector<std::string> hook_names = {};  // the oldest events' stored names
};

// A call of `count` tool events whose arguments are `bytes` long each: many
// frames, and one hook group spanning them.
std::vector<AgentEvent> many_calls(int count, std::size_t bytes) {
  std::vector<AgentEvent> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(tool_start("Bash", shell(std::string(bytes, 'a' + i % 26)), 2 * i));
    out.push_back(tool_end("Bash", "line one\nline " + std::to_string(i), 2 * i + 1));
  }
  return out;
}

std::vector<Shape> shapes() {
  return {
      {"no events", {}},
      {"one event", {started("fix the bug")}},
      {"a prompt, a call and its end, unnamed",
       {started("t"), prompt("please"), tool_start("Read", Json::object({{"file_path", "/a/b"}})),
        tool_end("Read", "contents"), usage(), completed("done")}},
      {"named by the hooks, names of our own among them",
       {started("t"), prompt("go"), tool_start("Bash", shell("ls")), tool_end("Bash", "x"), usage()},
       {"SessionStart", "UserPromptSubmit", "PreToolUse", "MyOwnHook", "Zeta hook"}},
      {"escapes and unicode in every text",
       {started(kEscapes), prompt(kUnicode), tool_start("Bash", shell(kEscapes + kUnicode)),
        tool_end("Bash", kUnicode + kEscapes), completed(kUnicode)}},
      {"an event without a JSON form", {started("t"), unwritable(), prompt("after")}},
      {"large events over many frames", many_calls(40, 20'000)},
      {"many small events", many_calls(2'000, 10)},
  };
}

Session session_of(const Shape& shape) {
  Session session = Session::create("s-" + shape.name, "task \u00e9", "claude-code", "solo");
  session.created_at = at(0);
  session.completed_at = at(100);  // the analysis reads no clock
  for (std::size_t i = 0; i < shape.events.size(); ++i) {
    session.events.push_back(shape.events[i],
                             i < shape.hook_names.size() ? std::optional(shape.hook_names[i]) : std::nullopt);
  }
  session.event_count = shape.events.size();
  return session;
}

// Every frame of a body that ends by itself, in order.
std::vector<std::string> frames_of(StreamBody& body) {
  std::vector<std::string> frames;
  for (;;) {
    BodyPoll next = body.poll(StreamBody::Clock::now());
    if (next.kind != BodyPoll::Kind::Frame) {
      EXPECT_EQ(next.kind, BodyPoll::Kind::End);
      return frames;
    }
    frames.push_back(next.frame.text());
  }
}

std::string joined(const std::vector<std::string>& frames) {
  std::string out;
  for (const auto& frame : frames) out += frame;
  return out;
}

QueryValues query_of(std::initializer_list<std::pair<const std::string, std::string>> pairs) { return QueryValues(pairs); }

// ---- audit trail and replay: the stored texts by pointer -------------------------

TEST(StreamedAnswers, AuditAnswersAreByteForByteTheBuiltOnes) {
  const std::vector<std::pair<std::string, QueryValues>> queries = {
      {"no query", {}},
      {"filters echoed, escapes in keys and values", query_of({{"type", "tool_call_end"}, {"q\"", kUnicode}})},
  };
  std::vector<Shape> audit_shapes = shapes();
  // Large events go as frames of their own, from texts readers share.
  audit_shapes.push_back({"large events first, last and between packed ones",
                          {tool_start("Bash", shell(std::string(150'000, 'x'))), prompt("between"),
                           tool_start("Bash", shell(std::string(90'000, 'y'))),
                           tool_start("Bash", shell(kEscapes + kUnicode + std::string(80'000, 'z')))}});
  for (const Shape& shape : audit_shapes) {
    const Session session = session_of(shape);
    for (const auto& [query_name, query] : queries) {
      for (const std::string& id : {std::string("plain"), kEscapes + kUnicode}) {
        const std::string where = shape.name + ", " + query_name + ", id " + to_json_compact(Json(id));
        HttpResponse events = streamed_json_response(audit_events_body(session, id, query), std::nullopt);
        HttpResponse replay = streamed_json_response(audit_replay_body(session, id), std::nullopt);
        const std::string events_text = drain_body(*events.stream);
        const std::string replay_text = drain_body(*replay.stream);
        EXPECT_EQ(events_text, to_json_compact(audit_events_json(&session, id, query))) << where;
        EXPECT_EQ(replay_text, to_json_compact(audit_replay_json(&session, id))) << where;
        for (const auto& [answer, text] : {std::pair{&events, &events_text}, std::pair{&replay, &replay_text}}) {
          EXPECT_EQ(answer->status, 200) << where;
          EXPECT_EQ(*answer->headers.find("content-type"), "application/json") << where;
          EXPECT_TRUE(answer->stream->finite()) << where;
          // The reader's own list of pointers counts against the answer
          // budgets: readers that take nothing cannot multiply it unseen.
          EXPECT_GE(answer->stream->built_bytes(), session.events.size() * sizeof(KeptEventRef)) << where;
          EXPECT_LT(answer->stream->built_bytes(), 1'024u + session.events.size() * 64) << where;
        }
      }
    }
  }
}

TEST(StreamedAnswers, AuditAnswersAreWrittenAFrameAtATimeAndKeepNoText) {
  // 50 events, half of them 200 KB: 5 MB of answer, never held whole. A
  // frame holds whole events past kAnswerFrameBytes, so at most one large
  // event beyond it; nothing of the answer stays with the kept events.
  Shape big{"big", many_calls(25, 200'000)};
  Session session = session_of(big);
  auto memory = std::make_shared<KeptMemory>(1ull << 30);
  session.events.attach(memory);
  const std::uint64_t stored = memory->held();
  for (auto [name, body] : {std::pair{"audit", audit_events_body(session, "s", {})},
                            std::pair{"replay", audit_replay_body(session, "s")}}) {
    std::size_t total = 0;
    for (const std::string& frame : frames_of(*body)) {
      EXPECT_LT(frame.size(), kAnswerFrameBytes + 250'000) << name;
      total += frame.size();
    }
    EXPECT_GT(total, 5'000'000u) << name;
    EXPECT_EQ(memory->held(), stored) << name << ": reading charged the kept events";
  }
}

TEST(StreamedAnswers, ReadersOfOneTrailHoldALargeEventOnceBetweenThemUntilTheLastLetsGo) {
  // Every reader of a trail stalls on the same few large events: a copy each
  // let 80 readers that took nothing fill the live account and end readers
  // that took.
  const std::string command(400'000, 'c');
  Session session = session_of({"one large", {started("t"), prompt("p"), tool_start("Bash", shell(command))}});
  const auto& account = live_event_account();
  const std::uint64_t before = account->held();

  struct Reader {
    std::shared_ptr<StreamBody> body;
    StreamFrame large;  // the frame it stalls on
    std::shared_ptr<void> stall;
  };
  std::vector<Reader> readers;
  for (int i = 0; i < 8; ++i) {
    readers.push_back({i % 2 ? audit_replay_body(session, "s") : audit_events_body(session, "s", {}), {}, {}});
    Reader& reader = readers.back();
    while (reader.large.size() < command.size()) {
      BodyPoll next = reader.body->poll(StreamBody::Clock::now());
      ASSERT_EQ(next.kind, BodyPoll::Kind::Frame);
      reader.large = std::move(next.frame);
    }
    const SharedText held[] = {reader.large.shared};
    reader.stall = reader.body->stalled(held, 0, [] {});
  }
  for (const Reader& reader : readers) {
    EXPECT_EQ(reader.large.shared, readers.front().large.shared) << "one text between them";
  }
  EXPECT_GE(account->held() - before, command.size());
  EXPECT_LT(account->held() - before, 2 * command.size()) << "counted once, not once per reader";

  const std::weak_ptr<const std::string> text = readers.front().large.shared;
  readers.pop_back();
  EXPECT_FALSE(text.expired()) << "the other readers still hold it";
  readers.clear();
  EXPECT_TRUE(text.expired()) << "nothing keeps it once its readers let go";
  EXPECT_EQ(account->held(), before);
  // A later reader writes it again, byte for byte.
  auto later = audit_events_body(session, "s", {});
  EXPECT_EQ(drain_body(*later), to_json_compact(audit_events_json(&session, "s", {})));
}

TEST(StreamedAnswers, ReadersOnManyThreadsEachWriteTheTrailWholeWhileTheyShareItsTexts) {
  // Readers come and go on every thread at once: a text let go by one while
  // another looks it up or renders it anew must never reach a reader freed,
  // nor as another event's text.
  std::vector<AgentEvent> events;
  for (char fill = 'a'; fill <= 't'; ++fill) {
    events.push_back(tool_start("Bash", shell(std::string(70'000 + 1'000 * (fill - 'a'), fill))));
  }
  const Session session = session_of({"twenty large", events});
  const std::string whole = to_json_compact(audit_events_json(&session, "s", {}));
  std::vector<std::string> wrong(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50 && wrong[t].empty(); ++round) {
        // A reader holds the frames it stalled on while the next ones read.
        auto held = audit_events_body(session, "s", {});
        std::vector<BodyPoll> stalled;
        for (std::size_t i = 0; i <= (t + round) % events.size(); ++i) {
          stalled.push_back(held->poll(StreamBody::Clock::now()));
        }
        auto reader = audit_events_body(session, "s", {});
        if (std::string text = drain_body(*reader); text != whole) wrong[t] = "round " + std::to_string(round);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& fault : wrong) EXPECT_EQ(fault, "");
}

TEST(StreamedAnswers, AnEventDroppedWhileItsAnswerIsSentGoesOutThenIsFreed) {
  Session session = session_of({"three", {started("a"), prompt("b"), completed("c")}});
  const std::string before = to_json_compact(audit_replay_json(&session, "s"));
  auto body = audit_replay_body(session, "s");
  std::weak_ptr<const KeptEvent> oldest = session.events.entry(0);
  session.events.pop_front();
  session.events.pop_front();
  EXPECT_FALSE(oldest.expired()) << "the answer still sends it";
  // Small events: the first frame holds them all, and lets each go once written.
  std::string sent = body->poll(StreamBody::Clock::now()).frame.text();
  EXPECT_TRUE(oldest.expired()) << "written, it is let go";
  sent += drain_body(*body);
  EXPECT_EQ(sent, before);
}

// ---- analysis: rows written a frame at a time ------------------------------------

TEST(StreamedAnswers, AnalysisIsByteForByteTheBuiltReportInBoundedFrames) {
  const Clock never = [] () -> Timestamp { throw std::logic_error("the clock was read"); };
  for (const Shape& shape : shapes()) {
    const Session session = session_of(shape);
    auto body = analysis_report_body(session, never);
    const std::vector<std::string> frames = frames_of(*body);
    // What it built is the short members' text and its list of pointers to
    // the events (a few words each), counted; nothing of the events' text.
    EXPECT_GT(body->built_bytes(), session.events.size() * sizeof(KeptEventRef)) << shape.name;
    EXPECT_LT(body->built_bytes(), 4'096u + session.events.size() * 64) << shape.name;
    EXPECT_EQ(joined(frames), build_analysis_report(session, never).text()) << shape.name;
    // Each frame stops at the first row past the size: one row more at most
    // (the largest here, a timeline row of 20 KB of arguments).
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_LT(frames[i].size(), kAnswerFrameBytes + 25'000) << shape.name << ", frame " << i;
    }
  }
}

TEST(StreamedAnswers, AnalysisWriterNeedsNothingOfTheSessionOnceTaken) {
  const Shape shape{"taken", many_calls(300, 1'000)};
  auto session = std::make_unique<Session>(session_of(shape));
  const std::string expected = build_analysis_report(*session, Timestamp::now).text();
  auto body = analysis_report_body(*session);
  session.reset();  // its kept entries live on in the writer alone
  const std::vector<std::string> frames = frames_of(*body);
  EXPECT_GT(frames.size(), 3u);
  EXPECT_EQ(joined(frames), expected);
}

// ---- analysis: the prompt history from the kept texts -----------------------------

// A text whose characters straddle the writer's piece boundaries: `filler`
// bytes of 'a', then the same sequence over and over.
std::string straddling(std::size_t filler, const std::string& repeated, std::size_t total) {
  std::string text(filler, 'a');
  while (text.size() < total) text += repeated;
  return text;
}

struct PromptCase {
  std::string name;
  std::vector<std::string> prompts;
};

std::vector<PromptCase> prompt_cases() {
  std::vector<PromptCase> cases = {
      {"no prompts", {}},
      {"one empty prompt", {""}},
      {"50 prompts of 260,000 bytes", std::vector<std::string>(kKeptPrompts, std::string(260'000, 'p'))},
      {"14 prompts of 1.9 MB", std::vector<std::string>(14, std::string(1'900'000, 'q'))},
      {"escapes and UTF-8 across the pieces", {}},
  };
  std::vector<std::string>& awkward = cases.back().prompts;
  awkward.push_back(kEscapes + kUnicode);
  // Each multi-byte character, and each escape, cut by a piece's end at
  // every offset; a run of stray continuation bytes and a cut lead byte too.
  for (const std::string& repeated :
       {std::string("\u00e9"), std::string("\u2192"), std::string("\U0001F600"), std::string("\x01\"\\\n"),
        std::string(7, '\x80'), std::string("\xe2\x82") + "x", std::string("\xf0\x9f\x98") + "\x80\x80"}) {
    for (std::size_t offset = 0; offset < 4; ++offset) {
      awkward.push_back(straddling(kAnswerFrameBytes - offset, repeated, 3 * kAnswerFrameBytes));
    }
  }
  awkward.push_back(std::string(3 * kAnswerFrameBytes, '\x01'));
  awkward.push_back(std::string(2 * kAnswerFrameBytes + 1, '\xbf'));
  return cases;
}

Session session_with_prompts(const PromptCase& c) {
  Session session = session_of({c.name, {started("t"), prompt("please"), usage()}});
  for (const std::string& text : c.prompts) session.prompt_history.push_back(text);
  return session;
}

TEST(StreamedAnswers, AnalysisWritesThePromptHistoryFromTheKeptTexts) {
  for (const PromptCase& c : prompt_cases()) {
    const Session session = session_with_prompts(c);
    const std::string expected = build_analysis_report(session).text();
    auto body = analysis_report_body(session);
    // The texts by pointer: what it built holds no prompt.
    EXPECT_LT(body->built_bytes(), 4'096u) << c.name;
    for (std::size_t i = 0; i < session.prompt_history.size(); ++i) {
      EXPECT_EQ(session.prompt_history.ref(i).use_count(), 2) << c.name << ", prompt " << i;
    }
    const std::vector<std::string> frames = frames_of(*body);
    EXPECT_TRUE(joined(frames) == expected) << c.name;
    // A frame holds at most a piece of a text beyond its size, each byte
    // escaped to at most six.
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_LE(frames[i].size(), 7 * kAnswerFrameBytes + 256) << c.name << ", frame " << i;
    }
    // Written, the texts are the session's alone again.
    for (std::size_t i = 0; i < session.prompt_history.size(); ++i) {
      EXPECT_EQ(session.prompt_history.ref(i).use_count(), 1) << c.name << ", prompt " << i;
    }
  }
}

TEST(StreamedAnswers, APromptDroppedWhileTheAnalysisIsSentGoesOutThenIsFreed) {
  Session session = session_with_prompts({"two", {std::string(300'000, 'x'), "second"}});
  const std::string expected = build_analysis_report(session).text();
  auto body = analysis_report_body(session);
  const std::weak_ptr<const std::string> first = session.prompt_history.ref(0);
  session.prompt_history.pop_front();
  session.prompt_history.pop_front();
  EXPECT_FALSE(first.expired());
  EXPECT_TRUE(joined(frames_of(*body)) == expected);
  EXPECT_TRUE(first.expired());  // before the body itself goes
}

// ---- analysis: the findings from the kept findings ---------------------------------

Json detection(const std::string& category, const std::string& severity, Json confidence, const std::string& text) {
  return Json::object(
      {{"category", category}, {"severity", severity}, {"confidence", std::move(confidence)}, {"description", text}});
}

struct FindingsCase {
  std::string name;
  std::function<void(Session&)> fill;
};

std::vector<FindingsCase> findings_cases() {
  const std::string path = "/nowhere/" + std::string(300'000, 'p');
  return {
      {"no findings", [](Session&) {}},
      {"one of each",
       [](Session& s) {
         s.detections.push_back(detection("loop", "Warning", 0.9, "Loop detected: 'Bash' called 4 times in a row"));
         s.strategy_results.push_back(Json::object({{"strategy", "nudge"}, {"detection", "loop"}, {"priority", 5}}));
         s.interventions.push_back(Json::object({{"strategy", "nudge"}, {"action", "Nudge"}}));
       }},
      {"categories, severities and confidences of every kind",
       [](Session& s) {
         s.detections = {detection("loop", "Warning", 0.5, "a"), detection("cost", "Info", "high", "b"),
                         detection("loop", "Error", 1, "c"), Json::object({{"severity", "Critical"}}),
                         Json::object({{"category", 5}}), detection("secret", "very Critical", nullptr, "d"),
                         detection("secret", "Info", 0.25, "e"), detection("", "", -1.5e300, "f")};
         s.interventions = {Json::object({{"a", 1}}), Json::array({1, 2}), Json("text")};
       }},
      {"findings quoting long paths, over many frames",
       [path](Session& s) {
         for (int i = 0; i < 12; ++i) {
           const std::string quoted = path + std::to_string(i);
           s.detections.push_back(detection(i % 3 ? "hallucination" : "loop", "Warning", 1.0,
                                            "Agent referenced non-existent file: " + quoted));
           s.strategy_results.push_back(
               Json::object({{"strategy", "nudge"}, {"intervention", "Nudge: File '" + quoted + "' not found"}}));
           s.interventions.push_back(Json::object({{"strategy", "nudge"}, {"action", quoted}}));
         }
       }},
      {"every list at its cap",
       [](Session& s) {
         for (std::size_t i = 0; i < kKeptFindings; ++i) {
           s.detections.push_back(detection("c" + std::to_string(i % 7), "Warning", 0.01 * i, std::to_string(i)));
           s.strategy_results.push_back(Json::object({{"strategy", "nudge"}, {"n", i}}));
           s.interventions.push_back(Json::object({{"action", std::to_string(i)}}));
         }
       }},
      {"escapes and unicode in findings",
       [](Session& s) {
         s.detections = {detection(kUnicode, kEscapes, 0.5, kEscapes + kUnicode), detection(kEscapes, "Error", 1, kUnicode)};
         s.strategy_results = {Json::object({{kUnicode, kEscapes}})};
         s.interventions = {Json::object({{kEscapes, kUnicode}})};
       }},
  };
}

std::vector<KeptFindingRef> findings_refs(const Session& session) {
  std::vector<KeptFindingRef> refs;
  for (const KeptFindings* list : {&session.detections, &session.strategy_results, &session.interventions}) {
    for (std::size_t i = 0; i < list->size(); ++i) refs.push_back(list->ref(i));
  }
  return refs;
}

TEST(StreamedAnswers, AnalysisWritesTheFindingsFromTheKeptFindings) {
  for (const FindingsCase& c : findings_cases()) {
    Session session = session_of({c.name, {started("t"), prompt("please"), usage()}});
    c.fill(session);
    const std::string expected = build_analysis_report(session).text();
    std::size_t largest = 0;
    for (const KeptFindingRef& finding : findings_refs(session)) largest = std::max(largest, to_json_compact(*finding).size());
    const std::size_t findings = findings_refs(session).size();
    auto body = analysis_report_body(session);
    // The findings by pointer, counted as built; nothing of their texts.
    EXPECT_GE(body->built_bytes(), findings * sizeof(KeptFindingRef)) << c.name;
    EXPECT_LT(body->built_bytes(), 8'192u + findings * 64) << c.name;
    for (const KeptFindingRef& finding : findings_refs(session)) EXPECT_EQ(finding.use_count(), 3) << c.name;
    const std::vector<std::string> frames = frames_of(*body);
    EXPECT_TRUE(joined(frames) == expected) << c.name;
    // A frame stops at the first finding past the size: one finding more at
    // most, beside a row's head.
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_LT(frames[i].size(), kAnswerFrameBytes + largest + 1'024) << c.name << ", frame " << i;
    }
    // Written, the findings are the session's alone again.
    for (const KeptFindingRef& finding : findings_refs(session)) EXPECT_EQ(finding.use_count(), 2) << c.name;
  }
}

TEST(StreamedAnswers, AFindingDroppedWhileTheAnalysisIsSentGoesOutThenIsFreed) {
  Session session = session_of({"dropped", {started("t")}});
  findings_cases()[3].fill(session);
  const std::string expected = build_analysis_report(session).text();
  auto body = analysis_report_body(session);
  std::vector<std::weak_ptr<const Json>> dropped;
  for (const KeptFindingRef& finding : findings_refs(session)) dropped.emplace_back(finding);
  session.detections.clear();
  session.strategy_results = {};
  while (!session.interventions.empty()) session.interventions.pop_front();
  for (const auto& finding : dropped) EXPECT_FALSE(finding.expired());
  EXPECT_TRUE(joined(frames_of(*body)) == expected);
  // Each let go once written for the last time, before the body itself goes.
  for (const auto& finding : dropped) EXPECT_TRUE(finding.expired());
}

// A session at every cap that its short members write from, each text of
// control bytes (six bytes each when written), and fifty long prompts.
Session session_at_every_cap() {
  Session session = session_of({"every cap", {started("t")}});
  const std::string control(kMaxStoredNameBytes, '\x01');
  auto name = [&](std::size_t i) { return std::to_string(i) + control.substr(std::to_string(i).size()); };
  session.task = std::string(kMaxTaskBytes, '\x01');
  session.stop_reason = std::string(kMaxStopReasonBytes, '\x01') + " (stopped by the server)";
  session.model_name = control;
  for (std::size_t i = 0; i < kMaxStoredNames; ++i) {
    session.tool_counts[name(i)] = i + 1;
    session.tool_errors[name(i)] = i;
  }
  session.context_pressure_history.assign(kKeptPressureReadings, 1e12);
  for (std::size_t i = 0; i < kKeptFindings; ++i) {
    const std::string description = "Loop detected: '" + name(i) + "' called 4 times in a row";
    session.detections.push_back(Json::object(
        {{"category", "loop"}, {"severity", "Warning"}, {"confidence", 0.9}, {"description", description}}));
    session.interventions.push_back(Json::object({{"strategy", "nudge"}, {"action", description}}));
    session.strategy_results.push_back(Json::object({{"strategy", "nudge"},
                                                     {"detection", "loop"},
                                                     {"intervention", "Nudge: " + description},
                                                     {"priority", 5},
                                                     {"reasoning", "the loop rule"}}));
  }
  const char* dimensions[] = {"cost", "orch", "comm", "token", "memory", "latency", "accuracy", "security",
                              "diversity", "compliance", "reliability", "context_quality"};
  for (std::size_t i = 0; i < kKeptBatchObservations; ++i) {
    session.observations.push(Json::object({{"dimension", dimensions[i % std::size(dimensions)]},
                                            {"total_cost", 1.5 * static_cast<double>(i)},
                                            {"count", i},
                                            {"agent", control}}),
                              kKeptBatchObservations);
  }
  for (std::size_t i = 0; i < kKeptPrompts; ++i) session.prompt_history.push_back(std::string(2 * 1024 * 1024, 'p'));
  return session;
}

TEST(StreamedAnswers, AnalysisBuildsNoMoreThanItsBoundAtEveryCap) {
  const Session session = session_at_every_cap();
  auto body = analysis_report_body(session);
  EXPECT_LE(body->built_bytes(), kAnalysisBuiltBytes);
  // The fixture reaches the caps: what they make is of the bound's order.
  EXPECT_GT(body->built_bytes(), kAnalysisBuiltBytes / 2);
  EXPECT_TRUE(joined(frames_of(*body)) == build_analysis_report(session).text());
}

// ---- the session list: rows read as the client takes them -----------------------

class ListReader {
 public:
  explicit ListReader(SessionStore store) : store_(std::move(store)) {}

  HttpResponse ask() {
    auto answer = boost::asio::co_spawn(io_, session_list_response(store_), boost::asio::use_future);
    run();
    return answer.get();
  }
  // Every frame, running the rows' coroutine whenever the body waits for it.
  std::vector<std::string> frames(StreamBody& body) {
    std::vector<std::string> out;
    for (int pending = 0;;) {
      BodyPoll next = body.poll(StreamBody::Clock::now());
      if (next.kind == BodyPoll::Kind::End) return out;
      if (next.kind == BodyPoll::Kind::Frame) {
        out.push_back(next.frame.text());
        pending = 0;
        continue;
      }
      EXPECT_LT(++pending, 2) << "pending with nothing left to run";
      if (pending >= 2) return out;
      run();
    }
  }
  void run() {
    io_.restart();
    io_.run();
  }

 private:
  SessionStore store_;
  boost::asio::io_context io_;
};

// The whole list as built before it was streamed, over every session.
std::string built_list(const SessionStore& store) {
  SessionListSnapshot snapshot;
  for (const SessionHandle& handle : store.list()) {
    auto session = handle->read_blocking();
    snapshot.add(handle->id(), *session);
  }
  return snapshot.text();
}

void fill(const SessionStore& store, int count, const std::function<void(int, Session&)>& shape) {
  for (int i = 0; i < count; ++i) {
    Session session = Session::create("session-" + std::to_string(i), "task " + std::to_string(i), "claude-code", "solo");
    session.created_at = at(i % 7);  // ties keep the store's order
    shape(i, session);
    store.put(std::move(session));
  }
}

TEST(StreamedAnswers, SessionListIsByteForByteTheBuiltOne) {
  struct Case {
    std::string name;
    int sessions;
    std::function<void(int, Session&)> shape;
  };
  const std::vector<Case> cases = {
      {"no sessions", 0, [](int, Session&) {}},
      {"one session", 1, [](int, Session&) {}},
      {"texts with escapes and unicode, optional members set", 20,
       [](int i, Session& s) {
         s.task = kEscapes + kUnicode + std::to_string(i);
         s.model_name = kUnicode;
         if (i % 2) s.stop_reason = kEscapes;
         if (i % 3 == 0) s.completed_at = at(50);
         s.status = SessionStatus::Running;
         s.event_count = 7;
       }},
      {"many sessions over many frames", 3'000, [](int i, Session& s) { s.task = std::string(100 + i % 50, 't'); }},
      {"rows larger than a frame", 5, [](int, Session& s) { s.task = std::string(100'000, 'x'); }},
  };
  for (const Case& c : cases) {
    SessionStore store;
    fill(store, c.sessions, c.shape);
    ListReader reader(store);
    HttpResponse answer = reader.ask();
    ASSERT_TRUE(answer.stream) << c.name;
    EXPECT_TRUE(answer.stream->finite()) << c.name;
    EXPECT_EQ(*answer.headers.find("content-type"), "application/json") << c.name;
    const std::vector<std::string> frames = reader.frames(*answer.stream);
    EXPECT_EQ(joined(frames), built_list(store)) << c.name;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_LT(frames[i].size(), kAnswerFrameBytes + 110'000) << c.name << ", frame " << i;
    }
    if (c.sessions == 3'000) EXPECT_GT(frames.size(), 5u);
  }
}

TEST(StreamedAnswers, SessionListLeavesOutWhatIsRemovedBeforeItsRowAndHoldsNoSession) {
  SessionStore store;
  fill(store, 10, [](int, Session&) {});
  ListReader reader(store);
  HttpResponse answer = reader.ask();
  std::weak_ptr<StoredSession> removed = store.remove("session-3");
  store.remove("session-5");
  EXPECT_TRUE(removed.expired()) << "the list does not keep a removed session alive";
  const std::string sent = joined(reader.frames(*answer.stream));
  EXPECT_EQ(sent, built_list(store));
  EXPECT_NE(sent.find("\"total\":8}"), std::string::npos);
}

TEST(StreamedAnswers, SessionListReadersShareAnOrderOnlyWhileTheStoreHoldsTheSameSessions) {
  SessionStore store;
  fill(store, 5, [](int, Session&) {});
  ListReader reader(store);
  HttpResponse held = reader.ask();  // holds the order it was given, unread
  struct Change {
    std::string name;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"nothing changed", [] {}},
      {"a session added", [&] { store.put(Session::create("added", "t", "claude-code", "solo")); }},
      {"one removed and another added: as many as before",
       [&] {
         store.remove("session-1");
         Session late = Session::create("late", "t", "claude-code", "solo");
         late.created_at = at(1'000);
         store.put(std::move(late));
       }},
      {"a session replaced under its own id",
       [&] {
         Session again = Session::create("session-2", "another task", "claude-code", "solo");
         again.created_at = at(2'000);
         store.put(std::move(again));
       }},
  };
  for (const Change& change : changes) {
    change.apply();
    HttpResponse answer = reader.ask();
    EXPECT_EQ(joined(reader.frames(*answer.stream)), built_list(store)) << change.name;
  }
  held.stream.reset();
}

}  // namespace
}  // namespace morva::server
