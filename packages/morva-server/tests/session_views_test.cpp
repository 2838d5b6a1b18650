/*
 * Checks the JSON views of sessions: the summary row of each session, the newest-first list, the
 * served list snapshot, the detail view, the fixed answers and a session loaded from a saved file.
 * Sessions get fixed creation times through small helpers and go into a SessionMap through
 * SessionStore::put. Each view is then compared as compact text, either with a literal string or
 * with a reference list built member by member from Json values and sorted by the same
 * sort_sessions_newest_first. The served snapshot must match that reference byte for byte and keep
 * its text after the map changes or is cleared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "morva/model/json.h"
#include "morva/model/saturating.h"
#include "morva/model/timestamp.h"
#include "session/files.h"
#include "session/session.h"
#include "session/store.h"
#include "views/sessions.h"
#include "base/run_to_completion.h"
#include "held_sessions.h"
#include "temp_home.h"
#include "support/map_rows.h"

namespace morva::server {
namespace {

using namespace std::string_literals;

// Every time falls on one fixed civil day, so tests differ only in the time of day; the expected
// texts show it with a +00:00 offset.
Timestamp at(unsigned hour, unsigned minute, unsigned second) {
  return Timestamp::from_civil(2026, 3, 4, hour, minute, second);
}

// Session::create stamps the moment of the call, so created_at is replaced afterwards to make the
// order and the texts fixed.
Session session_at(std::string id, Timestamp created) {
  Session s = Session::create(std::move(id), "task", "solo", "solo");
  s.created_at = created;
  return s;
}

// Keeps the row order of the list, so a comparison checks the sort as well as the contents.
std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> ids;
  for (const Json& row : list.at("sessions")) ids.push_back(row.at("id").get<std::string>());
  return ids;
}

// With no sessions the list still carries an empty array and a total of 0.
TEST(SessionList, EmptyStore) {
  EXPECT_EQ(to_json_compact(session_list_json(SessionMap{})), R"({"sessions":[],"total":0})");
}

TEST(SessionList, RowOfAFreshSessionAndOfAFullOne) {
  Session fresh = session_at("fresh", at(10, 0, 1));
  // Every optional member shows as null and every count as 0; keys come out in alphabetical order
  // in the compact text.
  EXPECT_EQ(to_json_compact(session_summary_json("fresh", fresh)),
            R"({"agent_type":"solo","completed_at":null,"created_at":"2026-03-04T10:00:01+00:00",)"
            R"("health_score":null,"id":"fresh","model":null,)"
            R"("pipeline":{"detection_count":0,"event_count":0,"intervention_count":0,"observation_count":0},)"
            R"("status":"pending","stop_reason":null,"task":"task","tool_calls":0,"total_tokens":0})");

  // Same second as at(10, 0, 1) plus 500000000 nanoseconds, which the creation text shows as the
  // fraction .500.
  Session full = session_at("full", Timestamp{1772618401, 500000000});
  full.status = SessionStatus::Completed;
  full.completed_at = Timestamp{1772618461, 0};
  // total_tokens adds only input and output, 10 + 5 = 15; the large cache figures set next do not
  // enter it.
  full.total_input_tokens = 10;
  full.total_output_tokens = 5;
  full.total_cache_read = 100000;
  full.total_cache_write = 200000;
  // tool_calls is the sum over all tools, 3 + 2 = 5.
  full.tool_counts = {{"Read", 3}, {"Bash", 2}};
  full.model_name = "claude-sonnet-4-5";
  full.stop_reason = "end_turn";
  // The summary reports the counter as is, not the length of the kept events list.
  full.event_count = 1001;
  full.observations.assign(std::vector<Json>(2, Json::object()));
  full.detections.assign(1, Json::object());
  full.interventions.assign(3, Json::object());
  // A default HealthDimensions shows some dimensions as 0.0 and others as null in the expected
  // text.
  full.health_score = HealthScore{"root", 0.5, HealthDimensions{}, HealthTrend::Stable};
  EXPECT_EQ(to_json_compact(session_summary_json("full", full)),
            R"({"agent_type":"solo","completed_at":"2026-03-04T10:01:01+00:00",)"
            R"("created_at":"2026-03-04T10:00:01.500+00:00",)"
            R"("health_score":{"agent_id":"root","dimensions":{"accuracy":0.0,"communication":null,)"
            R"("compliance":0.0,"context_quality":0.0,"cost":0.0,"diversity":null,"latency":0.0,)"
            R"("memory":null,"orchestration":0.0,"reliability":0.0,"security":0.0,"token_efficiency":0.0},)"
            R"("overall":0.5,"trend":"Stable"},"id":"full","model":"claude-sonnet-4-5",)"
            R"("pipeline":{"detection_count":1,"event_count":1001,"intervention_count":3,"observation_count":2},)"
            R"("status":"completed","stop_reason":"end_turn","task":"task","tool_calls":5,"total_tokens":15})");
}

TEST(SessionList, SumsSaturate) {
  Session s = session_at("big", at(1, 0, 0));
  // Adding 1 to the largest uint64 value stays at that value instead of wrapping to 0; the tool
  // sum does the same with 7.
  s.total_input_tokens = 18446744073709551615u;
  s.total_output_tokens = 1;
  s.tool_counts = {{"A", 18446744073709551615u}, {"B", 7}};
  const Json row = session_summary_json("big", s);
  EXPECT_EQ(to_json_compact(row.at("total_tokens")), "18446744073709551615");
  EXPECT_EQ(to_json_compact(row.at("tool_calls")), "18446744073709551615");
}

TEST(SessionList, NewestFirstOverTheCreationText) {
  SessionMap map;
  // Inserted out of order, so the output order can come only from the sort by creation time.
  for (auto [id, second] : {std::pair{"one", 1u}, {"three", 3u}, {"two", 2u}}) {
    SessionStore::put(map, session_at(id, at(10, 0, second)));
  }
  const Json list = session_list_json(map);
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"three", "two", "one"}));
  EXPECT_EQ(list.at("total"), 3);
}

// The sort compares the created_at text byte by byte, not timestamps; rows without a string there,
// missing or a number, go last.
TEST(SessionList, SortIsStableAndPutsRowsWithoutATextLast) {
  auto row = [](const char* id, Json created) {
    Json r = Json::object({{"id", id}});
    // A discarded value means the row gets no created_at key at all.
    if (!created.is_discarded()) r["created_at"] = std::move(created);
    return r;
  };
  const Json none(Json::value_t::discarded);
  std::vector<Json> rows = {
      row("no-key-1", none),
      row("b1", "2026-01-01T00:00:00+00:00"),
      row("number", 5),
      row("a", "2026-01-01T00:00:00.5+00:00"),
      row("b2", "2026-01-01T00:00:00+00:00"),
      row("prefix", "2026-01-01T00:00:00"),
      row("no-key-2", none),
      row("high-byte", "\xc3\xa9"),
  };
  // The two rows with no key and the numeric row keep their input order among themselves, and b1
  // and b2, with equal texts, keep theirs.
  sort_sessions_newest_first(rows);
  std::vector<std::string> ids;
  for (const Json& r : rows) ids.push_back(r.at("id").get<std::string>());
  // Unsigned bytes: 0xc3 above every ASCII byte; "." (0x2e) above "+" (0x2b),
  // so the fraction comes first; a proper prefix is the smaller text.
  EXPECT_EQ(ids, (std::vector<std::string>{"high-byte", "a", "b1", "b2", "prefix", "no-key-1",
                                           "number", "no-key-2"}));
}

// Creation times one second apart: s999 is newest and listed first, s0 last, and all 1000 rows are
// returned.
TEST(SessionList, AThousandSessionsAllListed) {
  SessionMap map;
  for (int i = 0; i < 1000; ++i) {
    SessionStore::put(map, session_at("s" + std::to_string(i), Timestamp{1700000000 + i, 0}));
  }
  const Json list = session_list_json(map);
  EXPECT_EQ(list.at("total"), 1000);
  ASSERT_EQ(list.at("sessions").size(), 1000u);
  EXPECT_EQ(list.at("sessions").front().at("id"), "s999");
  EXPECT_EQ(list.at("sessions").back().at("id"), "s0");
}

// The list built member by member as Json values, whose writer puts the keys
// in order itself: the served text must be its compact text, byte for byte.
Json reference_row(const std::string& id, const Session& s) {
  // Absent optionals become null, never a missing key, matching the served rows.
  auto optional_text = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); };
  Json pipeline = Json::object();
  pipeline["event_count"] = s.event_count;
  pipeline["observation_count"] = std::uint64_t(s.observations.size());
  pipeline["detection_count"] = std::uint64_t(s.detections.size());
  pipeline["intervention_count"] = std::uint64_t(s.interventions.size());
  Json row = Json::object();
  row["id"] = id;
  row["task"] = s.task;
  row["agent_type"] = s.agent_type;
  row["status"] = session_status_to_json(s.status);
  row["created_at"] = date_time_text(s.created_at);
  row["completed_at"] = s.completed_at ? Json(date_time_text(*s.completed_at)) : Json(nullptr);
  row["health_score"] = s.health_score ? s.health_score->to_json() : Json(nullptr);
  // The same saturating helpers as the served row, so sums at the top of the range agree.
  row["total_tokens"] = saturating_add(s.total_input_tokens, s.total_output_tokens);
  row["tool_calls"] = saturating_sum_of(s.tool_counts);
  row["model"] = optional_text(s.model_name);
  row["stop_reason"] = optional_text(s.stop_reason);
  row["pipeline"] = std::move(pipeline);
  return row;
}

// Rows are taken in map order and then sorted by the same function, so ties end in the same order
// as the served list.
std::string reference_list_text(const SessionMap& map) {
  std::vector<Json> rows;
  for (const auto& [id, session] : map) rows.push_back(reference_row(id, session));
  sort_sessions_newest_first(rows);
  Json list = Json::object();
  list["total"] = std::uint64_t(rows.size());
  list["sessions"] = std::move(rows);
  return to_json_compact(list);
}

// The snapshot is a second path to the list text, separate from session_list_json; both are
// checked against the reference.
std::string served_text(const SessionMap& map) { return testing::list_snapshot(map).text(); }

// A session whose every shown field is set from `fill`.
template <class Fill>
Session awkward(std::string id, Timestamp created, Fill&& fill) {
  // The fill runs after the fixed creation time is set, so a case can still override it.
  Session s = session_at(std::move(id), created);
  fill(s);
  return s;
}

// Trend is fixed to Stable; the cases vary only the id, overall and dimensions.
HealthScore health(std::string agent_id, double overall, HealthDimensions d) {
  return HealthScore{std::move(agent_id), overall, d, HealthTrend::Stable};
}

// Each case is checked through both the served snapshot text and session_list_json against the
// reference text.
TEST(SessionList, ServedTextIsTheCompactTextOfTheJsonForm) {
  struct Case {
    const char* name;
    std::vector<Session> (*sessions)();
  };
  // Each case is a store; rows of one store meet in the sort.
  const Case cases[] = {
      {"empty store", [] { return std::vector<Session>{}; }},
      {"fresh session, every optional empty",
       [] {
         std::vector<Session> v;
         // An empty id, empty texts and a zero timestamp test the smallest values every field can
         // take.
         v.push_back(session_at("", Timestamp{0, 0}));
         v.back().task.clear();
         v.back().agent_type.clear();
         return v;
       }},
      {"escapes, non-ASCII and broken UTF-8 in every text",
       [] {
         std::vector<Session> v;
         // Quotes, backslash, slash and control characters in the id test escaping in a value that
         // is also a row key.
         v.push_back(awkward("q\"b\\s/\n\r\t\b\f\x01\x1f\x7f", at(9, 0, 0), [](Session& s) {
           s.task = "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x92\xac \xff\xfe cut \xe2\x80";
           s.agent_type = "<script>\"</script>";
           s.model_name = "";
           // The s suffix builds a std::string that keeps the embedded NUL and what follows it; a
           // plain literal would stop at the NUL.
           s.stop_reason = "Failed: \"quota\"\n\x00 after"s;
           s.health_score = health("agent \"x\" \xc3\xa9\x02", 0.5, HealthDimensions{});
         }));
         return v;
       }},
      {"reals: non-finite, exponent forms, negative zero, optional dimensions",
       [] {
         std::vector<Session> v;
         const double inf = std::numeric_limits<double>::infinity();
         v.push_back(awkward("reals", at(9, 0, 0), [&](Session& s) {
           // NaN overall and infinite, subnormal and extreme dimensions: both writers must spell
           // these the same way.
           s.health_score = health("root", std::nan(""),
                                   HealthDimensions{1e16, 1e-7, -0.0, inf, -inf, 0.1, 0.30000000000000004,
                                                    123456789.125, 1e-5, 2.5e-300, 5e-324, 1.7976931348623157e308});
         }));
         v.push_back(awkward("optional dimensions", at(9, 0, 1), [](Session& s) {
           HealthDimensions d{};
           d.communication = 0.25;
           // NaN in an optional dimension that holds a value, next to ones set to ordinary
           // numbers.
           d.memory = std::nan("");
           d.diversity = 1.0;
           s.health_score = HealthScore{"", 0.9186046511627907, d, HealthTrend::Degrading};
         }));
         return v;
       }},
      {"figures at the top and every field set",
       [] {
         std::vector<Session> v;
         v.push_back(awkward("full", at(9, 0, 0), [](Session& s) {
           s.status = SessionStatus::Cancelled;
           // Seven nanoseconds tests the widest fraction of the completion text.
           s.completed_at = Timestamp{1772618461, 7};
           s.total_input_tokens = 18446744073709551615u;
           s.total_output_tokens = 1;
           s.tool_counts = {{"A", 18446744073709551615u}, {"B", 7}};
           s.model_name = "claude-opus-4";
           s.stop_reason = "end_turn";
           // The event counter at its maximum must print without loss.
           s.event_count = 18446744073709551615u;
           s.observations.assign(std::vector<Json>(3, Json::object()));
           s.detections.assign(2, Json::object());
           s.interventions.assign(1, Json::object());
           // Empty braces leave those optional dimensions unset, so they print as null beside the
           // 1 values.
           s.health_score = health("root", 1.0, HealthDimensions{1, 1, 1, 1, 1, {}, 1, 1, 1, {}, 1, {}});
         }));
         return v;
       }},
      {"creation texts: fraction widths, leap second, far years, ties",
       [] {
         std::vector<Session> v;
         const Timestamp t = at(10, 0, 1);
         // tie-a equals whole and tie-b equals nanos-2, so their order comes from stability; leap
         // values carry a nanosecond count of one second or more.
         const std::pair<const char*, Timestamp> times[] = {
             {"whole", t},
             {"millis", Timestamp{t.seconds, 500'000'000}},
             {"micros", Timestamp{t.seconds, 500'001'000}},
             {"nanos-1", Timestamp{t.seconds, 123'456'781}},
             {"nanos-2", Timestamp{t.seconds, 123'456'789}},
             {"leap", Timestamp{t.seconds, 1'000'000'000}},
             {"leap-fraction", Timestamp{t.seconds, 1'250'000'000}},
             {"next", Timestamp{t.seconds + 1, 0}},
             {"year-minus-1", Timestamp::from_civil(-1, 1, 1, 0, 0, 0)},
             {"year-minus-2", Timestamp::from_civil(-2, 1, 1, 0, 0, 0)},
             {"year-10000", Timestamp::from_civil(10000, 1, 1, 0, 0, 0)},
             {"year-0", Timestamp::from_civil(0, 1, 1, 0, 0, 0)},
             {"tie-a", t},
             {"tie-b", Timestamp{t.seconds, 123'456'789}},
         };
         for (const auto& [id, created] : times) {
           v.push_back(session_at(id, created));
           // Completion is set to the same time so the completion text runs through the same
           // formatting cases.
           v.back().completed_at = created;
         }
         return v;
       }},
  };
  for (const Case& c : cases) {
    SessionMap map;
    // Each case builds a fresh map, so rows of different cases never meet in one sort.
    for (Session& s : c.sessions()) SessionStore::put(map, std::move(s));
    const std::string expected = reference_list_text(map);
    EXPECT_EQ(served_text(map), expected) << c.name;
    EXPECT_EQ(to_json_compact(session_list_json(map)), expected) << c.name;
  }
}

TEST(SessionList, ServedTextSpansManyTextBlocks) {
  SessionMap map;
  // Tasks from a few bytes to larger than a block, so texts fill blocks,
  // overflow them and get blocks of their own.
  for (int i = 0; i < 3000; ++i) {
    // i % 700 repeats seconds, giving many ties, and i * 1000 nanoseconds gives differing fraction
    // widths.
    Session s = session_at("s" + std::to_string(i), Timestamp{1700000000 + i % 700, std::uint32_t(i) * 1000u});
    // Every 500th task is 300000 + i bytes; the others are i % 2000 bytes, from empty upward.
    s.task = std::string(static_cast<std::size_t>(i % 500 == 0 ? 300000 + i : i % 2000), char('a' + i % 26));
    SessionStore::put(map, std::move(s));
  }
  EXPECT_EQ(served_text(map), reference_list_text(map));
}

TEST(SessionList, SnapshotKeepsItsMomentAfterTheStoreChanges) {
  SessionMap map;
  // Long texts go beyond any inline string buffer, so a snapshot that still pointed into the map
  // would see the later changes or freed storage.
  Session s = session_at("a long session id that no string keeps inline", at(10, 0, 1));
  s.task = std::string(100, 't');
  s.model_name = "model of a length beyond any inline buffer";
  s.health_score = health("agent id of a length beyond any inline buffer", 0.5, HealthDimensions{});
  SessionStore::put(map, std::move(s));
  SessionStore::put(map, session_at("b", at(10, 0, 2)));
  const std::string before = reference_list_text(map);

  const SessionListSnapshot snapshot = testing::list_snapshot(map);
  // Whichever session comes first in map order is changed in place after the snapshot is taken.
  Session& first = map.begin()->second;
  first.task.assign(5000, 'x');
  first.health_score.reset();
  SessionStore::put(map, session_at("c", at(10, 0, 3)));
  map.erase("a long session id that no string keeps inline");
  EXPECT_EQ(snapshot.text(), before);
  // Clearing the map must not change the snapshot either: it holds its own text.
  map.clear();
  EXPECT_EQ(snapshot.text(), before);
}

TEST(SessionDetail, FreshSessionAndKeptListLength) {
  Session s = session_at("d1", at(9, 8, 7));
  // The detail view has preset and result, which the summary lacks, and pipeline lists in place of
  // counts.
  EXPECT_EQ(to_json_compact(session_detail_json(s)),
            R"({"agent_type":"solo","completed_at":null,"created_at":"2026-03-04T09:08:07+00:00",)"
            R"("event_count":0,"health_score":null,"id":"d1",)"
            R"("pipeline":{"detections":[],"interventions":[],"observations":[],"strategy_results":[],)"
            R"("total_detections":0,"total_interventions":0,"total_observations":0},)"
            R"("preset":"solo","result":null,"status":"pending","task":"task"})");

  s.event_count = 1001;
  // 1000 kept events against a counter of 1001 separate the two sources of event_count.
  for (int i = 0; i < 1000; ++i) s.events.push_back(events::ThinkingStart{"a", Timestamp{}});
  s.observations = {Json::object({{"dimension", "token"}, {"x", 1}})};
  s.detections = {Json::object({{"category", "loop"}}), Json::object({{"category", "cost"}})};
  s.strategy_results = {Json::object({{"strategy", "nudge"}})};
  const Json detail = session_detail_json(s);
  // Detail counts the kept list (1000) while the summary row reports the counter (1001).
  EXPECT_EQ(detail.at("event_count"), 1000) << "the kept list, not the counter";
  EXPECT_EQ(session_summary_json("d1", s).at("pipeline").at("event_count"), 1001);
  EXPECT_EQ(to_json_compact(detail.at("pipeline")),
            R"({"detections":[{"category":"loop"},{"category":"cost"}],"interventions":[],)"
            R"("observations":[{"dimension":"token","x":1}],"strategy_results":[{"strategy":"nudge"}],)"
            R"("total_detections":2,"total_interventions":0,"total_observations":1})");
}

// These answers are built without any session; only the not-found answer takes an input, the id,
// quoted as given.
TEST(SessionDetail, FixedAnswers) {
  EXPECT_EQ(to_json_compact(session_not_found_json("a b")),
            R"({"error":"session not found","id":"a b"})");
  EXPECT_EQ(to_json_compact(manual_creation_refusal_json()),
            R"({"dashboard":"Open http://127.0.0.1:3000 to see auto-detected sessions.",)"
            R"("error":"Manual session creation is disabled.",)"
            R"("how":"Just use Claude Code, LangGraph, CrewAI, or any agent normally.",)"
            R"("message":"Sessions are created automatically when you use your AI agent."})");
  EXPECT_EQ(to_json_compact(checkpoints_json()),
            R"({"checkpoints":[],"message":"Checkpoints not yet persisted to API"})");
}

// A file as an earlier run saved it: events newest first, a counter of 250
// beside the two events kept, counts of lists the file does not hold.
constexpr const char* kSavedFile = R"({
  "agent_type": "claude-code",
  "completed_at": "2026-02-01T11:00:00.250+00:00",
  "context_pressure_history": [0.4],
  "created_at": "2026-02-01T10:00:00+00:00",
  "detections_count": 4,
  "event_count": 250,
  "events": [
    {"type": "completed", "agent_id": "root", "summary": "done", "timestamp": "2026-02-01T10:59:00Z"},
    {"type": "started", "agent_id": "root", "task": "fix it", "timestamp": "2026-02-01T10:00:01Z"}
  ],
  "health_score": {"agent_id": "root", "overall": 0.75, "trend": "Stable",
    "dimensions": {"token_efficiency": 1.0, "latency": 1.0, "cost": 0.5, "accuracy": 1.0,
      "orchestration": 1.0, "communication": null, "security": 1.0, "reliability": 1.0,
      "context_quality": 1.0, "memory": null, "compliance": 1.0, "diversity": null}},
  "id": "saved-1",
  "interventions_count": 2,
  "model_name": "claude-opus-4",
  "observations_count": 9,
  "preset": "claude-code",
  "prompt_history": ["fix it"],
  "status": "completed",
  "stop_reason": "end_turn",
  "subagent_count": 1,
  "task": "fix it",
  "tool_counts": {"Read": 3, "Bash": 2},
  "tool_errors": {"Bash": 1},
  "total_cache_read": 40,
  "total_cache_write": 0,
  "total_input_tokens": 1000,
  "total_output_tokens": 200,
  "user_prompt_count": 1
})";

TEST(SessionViews, HandWrittenFileLoadedAtStart) {
  testing::TempHome home;
  std::filesystem::create_directories(home.sessions());
  // The temporary stream closes at the end of the statement, so the file is fully written before
  // loading.
  std::ofstream(home.sessions() / "saved-1.json") << kSavedFile;
  SessionStore store;
  // run_to_completion drives the load to its end; the 1 is the number of sessions loaded.
  ASSERT_EQ(run_to_completion(load_sessions(store)), 1u);
  const testing::HeldSessions map(store);

  const std::string health =
      R"({"agent_id":"root","dimensions":{"accuracy":1.0,"communication":null,"compliance":1.0,)"
      R"("context_quality":1.0,"cost":0.5,"diversity":null,"latency":1.0,"memory":null,)"
      R"("orchestration":1.0,"reliability":1.0,"security":1.0,"token_efficiency":1.0},)"
      R"("overall":0.75,"trend":"Stable"})";
  // The counts from the file (4, 2, 9) are not shown: pipeline counts come from lists the file
  // lacks, so they are 0; event_count 250 is the counter; total_tokens 1000 + 200 = 1200;
  // tool_calls 3 + 2 = 5.
  EXPECT_EQ(to_json_compact(session_list_json(map)),
            R"({"sessions":[{"agent_type":"claude-code","completed_at":"2026-02-01T11:00:00.250+00:00",)"
            R"("created_at":"2026-02-01T10:00:00+00:00","health_score":)" + health +
            R"(,"id":"saved-1","model":"claude-opus-4",)"
            R"("pipeline":{"detection_count":0,"event_count":250,"intervention_count":0,"observation_count":0},)"
            R"("status":"completed","stop_reason":"end_turn","task":"fix it","tool_calls":5,"total_tokens":1200}],)"
            R"("total":1})");
  // Detail event_count is 2, the number of events the file kept, not the saved counter of 250.
  EXPECT_EQ(to_json_compact(session_detail_json(map.at("saved-1"))),
            R"({"agent_type":"claude-code","completed_at":"2026-02-01T11:00:00.250+00:00",)"
            R"("created_at":"2026-02-01T10:00:00+00:00","event_count":2,"health_score":)" + health +
            R"(,"id":"saved-1",)"
            R"("pipeline":{"detections":[],"interventions":[],"observations":[],"strategy_results":[],)"
            R"("total_detections":0,"total_interventions":0,"total_observations":0},)"
            R"("preset":"claude-code","result":null,"status":"completed","task":"fix it"})");
}

}  // namespace
}  // namespace morva::server
