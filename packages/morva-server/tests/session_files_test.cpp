#include "session/files.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "analysis/hook_trace.h"
#include "ingest/pipeline.h"
#include "session/session_lists.h"
#include "morva/model/event_list.h"
#include "base/run_to_completion.h"
#include "base/sha256.h"
#include "held_sessions.h"
#include "log_capture.h"
#include "temp_home.h"
#include "kept_events_support.h"
#include "support/report_json.h"

namespace morva::server {
namespace {

namespace fs = std::filesystem;
using testing::HeldSessions;
using testing::LogCapture;
using testing::TempHome;

Timestamp at(unsigned second, std::uint32_t nanos = 0) {
  return Timestamp::from_civil(2024, 5, 1, 12, 0, second, nanos);
}

AgentEvent thinking(int n) {
  return events::ThinkingDelta{"agent", "step " + std::to_string(n), at(n % 60, 1000 * n)};
}

// A message whose content has no JSON form: it cannot be written.
AgentEvent unwritable() {
  return events::MessageReceived{"a", "b", MessageContent{content::Structured{Json("text")}},
                                 at(0)};
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

class SessionFilesTest : public ::testing::Test {
 protected:
  void write_file(const std::string& name, const std::string& text) {
    fs::create_directories(home_.sessions());
    std::ofstream(home_.sessions() / name, std::ios::binary) << text;
  }
  std::uint64_t load() { return run_to_completion(load_sessions(store_)); }
  void save() { run_to_completion(save_sessions(store_)); }
  void add(Session s) { store_.put(std::move(s)); }
  const Session* find(const std::string& id) {
    // Tests read it with nothing else running.
    const SessionHandle found = store_.find(id);
    return found ? &*found->read_blocking() : nullptr;
  }
  std::size_t size() { return store_.size(); }
  std::string saved(const std::string& id) { return slurp(home_.sessions() / session_file_name(id)); }
  std::set<std::string> files_in_folder() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(home_.sessions())) {
      names.insert(e.path().filename().string());
    }
    return names;
  }

  TempHome home_;
  SessionStore store_;
};

// ---- loading ---------------------------------------------------------------

const char* const kFullFile = R"({
  "agent_type": "claude-code",
  "completed_at": "2024-05-01T12:30:00.250+00:00",
  "context_pressure_history": [0.25, null, 0.5],
  "created_at": "2024-05-01T12:00:00+00:00",
  "detections_count": 4,
  "event_count": 9,
  "events": [
    {"type": "thinking_delta", "agent_id": "a", "text": "second", "timestamp": "2024-05-01T12:00:02Z"},
    {"type": "thinking_delta", "agent_id": "a", "text": "first", "timestamp": "2024-05-01T12:00:01Z"}
  ],
  "health_score": {"agent_id": "a", "overall": 0.75, "trend": "Stable",
    "dimensions": {"token_efficiency": 1, "latency": 1, "cost": 1, "accuracy": 1,
      "orchestration": 1, "security": 1, "reliability": 1, "context_quality": 1, "compliance": 1}},
  "id": "full",
  "interventions_count": 2,
  "model_name": "model-x",
  "observations_count": 7,
  "preset": "aider",
  "prompt_history": ["one", 2, "three"],
  "status": "cancelled",
  "stop_reason": "done",
  "subagent_count": 3,
  "task": "fix it",
  "tool_counts": {"Bash": 2, "Read": 5, "Bad": -1},
  "tool_errors": {"Bash": 1},
  "total_cache_read": 10,
  "total_cache_write": 11,
  "total_input_tokens": 12,
  "total_output_tokens": 13,
  "user_prompt_count": 2
})";

std::string texts_of(const Session& s) {
  std::string out;
  for (const auto& e : s.events) {
    if (auto d = e.get_if<events::ThinkingDelta>()) out += d->text + ";";
  }
  return out;
}

TEST_F(SessionFilesTest, LoaderCases) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::uint64_t loaded;
    std::vector<std::string> ids;  // held afterwards, sorted
    std::function<void(const SessionFilesTest&, const HeldSessions&)> check;
  };
  auto event_file = [](const std::string& id, const std::string& extra) {
    return R"({"id": ")" + id + R"(", "task": "t")" + extra + "}";
  };
  const Case cases[] = {
      {"every member a file can hold is restored",
       {{"full.json", kFullFile}},
       1,
       {"full"},
       [](auto&, const HeldSessions& m) {
         const Session& s = m.at("full");
         EXPECT_EQ(s.task, "fix it");
         EXPECT_EQ(s.agent_type, "claude-code");
         EXPECT_EQ(s.preset, "aider");
         EXPECT_EQ(s.status, SessionStatus::Cancelled);
         EXPECT_EQ(date_time_text(s.created_at), "2024-05-01T12:00:00+00:00");
         ASSERT_TRUE(s.completed_at);
         EXPECT_EQ(date_time_text(*s.completed_at), "2024-05-01T12:30:00.250+00:00");
         EXPECT_EQ(texts_of(s), "first;second;") << "memory keeps the oldest event first";
         EXPECT_EQ(s.event_count, 9u) << "the saved count, not the events read back";
         ASSERT_EQ(s.context_pressure_history.size(), 3u);
         EXPECT_TRUE(std::isnan(s.context_pressure_history[1]));
         EXPECT_EQ(s.tool_counts, (std::map<std::string, std::uint64_t>{{"Bash", 2}, {"Read", 5}}));
         EXPECT_EQ(s.tool_errors, (std::map<std::string, std::uint64_t>{{"Bash", 1}}));
         EXPECT_EQ(s.prompt_history, (std::vector<std::string>{"one", "three"}));
         ASSERT_TRUE(s.health_score);
         EXPECT_EQ(s.health_score->overall, 0.75);
         EXPECT_EQ(s.model_name, "model-x");
         EXPECT_EQ(s.stop_reason, "done");
         EXPECT_EQ(s.total_cache_read + s.total_cache_write + s.total_input_tokens +
                       s.total_output_tokens,
                   46u);
         EXPECT_EQ(s.subagent_count, 3u);
         EXPECT_EQ(s.user_prompt_count, 2u);
         // A file from before the lists were saved: they, the sets the session
         // rules consult and the duration total start as a new session has them.
         EXPECT_TRUE(s.observations.empty() && s.detections.empty() && s.interventions.empty() &&
                     s.strategy_results.empty() && testing::stored_hook_names(s.events).empty());
         EXPECT_TRUE(s.looped_tools.empty() && s.detection_categories.empty());
         EXPECT_EQ(s.total_duration_ms, 0u);
         const Json saved = session_to_json(s);
         EXPECT_EQ(saved.at("detections_count"), 4) << "the counts stay the base of later saves";
         EXPECT_EQ(saved.at("interventions_count"), 2);
         EXPECT_EQ(saved.at("observations_count"), 7);
       }},
      {"list elements that do not read are skipped, members of the wrong type ignored",
       {{"bad.json",
         event_file("bad", R"(, "observations": [1, {"dimension": "x"}, "s", null, []],)"
                           R"( "detections": "not a list", "interventions": {"a": {}},)"
                           R"( "strategy_results": [{"strategy": "a"}, [], {"strategy": "b"}],)"
                           R"( "looped_tools": ["Bash", 3, null, "Read"], "detection_categories": "loop",)"
                           R"( "total_duration_ms": -5, "hook_names": ["Stop"],)"
                           R"( "detections_count": 2, "observations_count": 0)")}},
       1,
       {"bad"},
       [](auto&, const HeldSessions& m) {
         const Session& s = m.at("bad");
         ASSERT_EQ(s.observations.size(), 1u);
         EXPECT_EQ(s.observations.items().front(), Json::object({{"dimension", "x"}}));
         EXPECT_EQ(s.observations.signals().size(), 1u) << "the detectors' reading is rebuilt";
         EXPECT_TRUE(s.detections.empty() && s.interventions.empty());
         EXPECT_EQ(s.strategy_results, (std::vector<Json>{Json::object({{"strategy", "a"}}),
                                                          Json::object({{"strategy", "b"}})}));
         EXPECT_EQ(s.looped_tools, (std::set<std::string>{"Bash", "Read"}));
         EXPECT_TRUE(s.detection_categories.empty());
         EXPECT_EQ(s.total_duration_ms, 0u);
         EXPECT_TRUE(testing::stored_hook_names(s.events).empty()) << "a name without its event";
         const Json saved = session_to_json(s);
         EXPECT_EQ(saved.at("detections_count"), 2);
         EXPECT_EQ(saved.at("observations_count"), 1) << "never fewer than the entries held";
       }},
      {"the id inside the file wins over the file name",
       {{"other-name.json", event_file("real", "")}},
       1,
       {"real"},
       nullptr},
      {"two files with one id, neither its own name: the first name wins, both count",
       {{"b.json", event_file("same", R"(, "preset": "second")")},
        {"a.json", event_file("same", R"(, "preset": "first")")}},
       2,
       {"same"},
       [](auto&, const HeldSessions& m) {
         EXPECT_EQ(m.at("same").preset, "first");
         EXPECT_EQ(session_file_names(m.at("same")),
                   (std::vector<std::string>{"same.json", "a.json", "b.json"}));
       }},
      {"the file under the id's own name wins over copies before and after it",
       {{"a-copy.json", event_file("s1", R"(, "preset": "stale")")},
        {"s1.json", event_file("s1", R"(, "preset": "fresh")")},
        {"zz-copy.json", event_file("s1", R"(, "preset": "stale")")}},
       3,
       {"s1"},
       [](auto&, const HeldSessions& m) {
         EXPECT_EQ(m.at("s1").preset, "fresh");
         EXPECT_EQ(session_file_names(m.at("s1")),
                   (std::vector<std::string>{"s1.json", "a-copy.json", "zz-copy.json"}));
       }},
      {"only the exact extension json is taken",
       {{"X.JSON", event_file("upper", "")},
        {".json", event_file("bare", "")},
        {"x.json.tmp", event_file("tmp", "")},
        {"ok.json", event_file("ok", "")}},
       1,
       {"ok"},
       nullptr},
      {"invalid JSON and non-UTF-8 text are skipped, the rest loads",
       {{"cut.json", R"({"id": "cut", "task": )"},
        {"latin1.json", "{\"id\": \"caf\xe9\"}"},
        {"nul.json", event_file("nul", "") + std::string("\0{}", 3)},
        {"good.json", event_file("good", "")}},
       1,
       {"good"},
       nullptr},
      {"a document that is not an object gives the defaults",
       {{"array.json", R"(["id", "x"])"}},
       1,
       {""},
       [](auto&, const HeldSessions& m) {
         const Session& s = m.at("");
         EXPECT_EQ(s.task, "");
         EXPECT_EQ(s.agent_type, "solo");
         EXPECT_EQ(s.preset, "solo");
         EXPECT_EQ(s.status, SessionStatus::Pending);
       }},
      {"counts that are no non-negative integer below 2^64 give 0",
       {{"n.json",
         event_file("n", R"(, "event_count": -1, "total_input_tokens": 2.5,)"
                         R"( "total_output_tokens": "7", "subagent_count": 18446744073709551616,)"
                         R"( "user_prompt_count": 18446744073709551615, "task": 5)")}},
       1,
       {"n"},
       [](auto&, const HeldSessions& m) {
         const Session& s = m.at("n");
         EXPECT_EQ(s.event_count + s.total_output_tokens, 0u);
         EXPECT_EQ(s.total_input_tokens, 0u);
         EXPECT_EQ(s.subagent_count, 0u);
         EXPECT_EQ(s.user_prompt_count, 18446744073709551615u);
         EXPECT_EQ(s.task, "") << "a member of the wrong type takes its default";
       }},
      {"one bad event among good ones is left out",
       {{"e.json",
         event_file("e", R"(, "event_count": 5, "events": [)"
                         R"({"type": "thinking_delta", "agent_id": "a", "text": "3", "timestamp": "2024-05-01T12:00:03Z"},)"
                         R"({"type": "no_such_type", "timestamp": "2024-05-01T12:00:02Z"},)"
                         R"({"type": "thinking_delta", "agent_id": "a", "text": "1", "timestamp": "2024-05-01T12:00:01Z"}])")}},
       1,
       {"e"},
       [](auto&, const HeldSessions& m) {
         EXPECT_EQ(texts_of(m.at("e")), "1;3;");
         EXPECT_EQ(m.at("e").event_count, 5u);
       }},
      {"health score null or unreadable gives none",
       {{"h1.json", event_file("h1", R"(, "health_score": null)")},
        {"h2.json", event_file("h2", R"(, "health_score": {"agent_id": "a", "overall": "high"})")},
        {"h3.json", event_file("h3", R"(, "health_score": [1, 2])")}},
       3,
       {"h1", "h2", "h3"},
       [](auto&, const HeldSessions& m) {
         for (const auto& [id, s] : m) EXPECT_FALSE(s.health_score) << id;
       }},
      {"dates that do not read leave creation now and no completion",
       {{"d.json", event_file("d", R"(, "created_at": "yesterday", "completed_at": 5)")}},
       1,
       {"d"},
       [](auto&, const HeldSessions& m) {
         EXPECT_GT(m.at("d").created_at, Timestamp::from_civil(2025, 1, 1, 0, 0, 0));
         EXPECT_FALSE(m.at("d").completed_at);
       }},
  };
  for (const auto& c : cases) {
    TempHome home;  // one folder per case
    SessionStore store;
    for (const auto& [name, text] : c.files) {
      fs::create_directories(home.sessions());
      std::ofstream(home.sessions() / name, std::ios::binary) << text;
    }
    EXPECT_EQ(run_to_completion(load_sessions(store)), c.loaded) << c.name;
    const HeldSessions map(store);
    std::vector<std::string> ids;
    for (const auto& [id, s] : map) {
      ids.push_back(id);
      EXPECT_EQ(s.id, id) << c.name;
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << c.name;
    if (c.check) {
      SCOPED_TRACE(c.name);
      c.check(*this, map);
    }
  }
}

TEST_F(SessionFilesTest, StatusTexts) {
  const std::pair<const char*, SessionStatus> cases[] = {
      {R"("pending")", SessionStatus::Pending},     {R"("running")", SessionStatus::Running},
      {R"("paused")", SessionStatus::Paused},       {R"("completed")", SessionStatus::Completed},
      {R"("failed")", SessionStatus::Failed},       {R"("cancelled")", SessionStatus::Cancelled},
      {R"("Running")", SessionStatus::Pending},     {R"("stopped")", SessionStatus::Pending},
      {"3", SessionStatus::Pending},                {"null", SessionStatus::Pending},
  };
  for (const auto& [text, expected] : cases) {
    auto doc = parse_json(std::string(R"({"id": "s", "status": )") + text + "}");
    ASSERT_TRUE(doc) << text;
    EXPECT_EQ(session_from_json(*doc).status, expected) << text;
  }
  EXPECT_EQ(session_from_json(Json::object()).status, SessionStatus::Pending) << "missing";
}


// Files a new user's folder may hold by accident or by malice: each is skipped
// with its name and reason, and none hangs the start or is read through.
TEST_F(SessionFilesTest, HostileFilesAreSkippedWithAWarning) {
  fs::create_directories(home_.sessions());
  const fs::path outside = home_.path() / "outside.json";
  std::ofstream(outside, std::ios::binary) << R"({"id": "stolen"})";
  ASSERT_EQ(::mkfifo((home_.sessions() / "a-fifo.json").c_str(), 0600), 0);
  fs::create_symlink(outside, home_.sessions() / "b-link.json");
  fs::create_directory(home_.sessions() / "c-folder.json");
  {
    // Sparse: takes no room on disk, but would take its size in memory.
    std::ofstream(home_.sessions() / "d-huge.json", std::ios::binary) << "{}";
    fs::resize_file(home_.sessions() / "d-huge.json", kMaxSessionFileBytes + 1);
  }
  write_file("e-broken.json", "{\"id\": ");
  write_file("f-good.json", R"({"id": "good"})");

  LogCapture log(kSessionFilesLogTarget);
  EXPECT_EQ(load(), 1u);
  EXPECT_NE(find("good"), nullptr);
  EXPECT_EQ(find("stolen"), nullptr) << "a link leading out of the folder is not followed";
  const std::string larger = "larger than " + std::to_string(kMaxSessionFileBytes) + " bytes";
  EXPECT_EQ(log.take_warnings(),
            (std::vector<std::string>{
                "Skipped session file file=a-fifo.json reason=not a regular file",
                "Skipped session file file=b-link.json reason=a symbolic link",
                "Skipped session file file=c-folder.json reason=not a regular file",
                "Skipped session file file=d-huge.json reason=" + larger + " renamed_to=d-huge.json.skipped",
                "Skipped session file file=e-broken.json reason=not a JSON document in UTF-8",
            }));
}

TEST_F(SessionFilesTest, OversizedFileIsSetAsideUnderAFreeNameAndSurvivesTheNextSave) {
  const std::uint64_t huge = kMaxSessionFileBytes + 1;
  write_file("x.json", R"({"id": "x"})");
  fs::resize_file(home_.sessions() / "x.json", huge);  // sparse
  write_file("x.json.skipped", "an earlier one");

  LogCapture log(kSessionFilesLogTarget);
  EXPECT_EQ(load(), 0u);
  EXPECT_EQ(log.take_warnings(),
            (std::vector<std::string>{"Skipped session file file=x.json reason=larger than " +
                                      std::to_string(kMaxSessionFileBytes) +
                                      " bytes renamed_to=x.json.skipped.1"}));
  // The agent's next event makes a new session of the id; its save leaves
  // both set-aside files as they were.
  add(Session::create("x", "t", "solo", "solo"));
  save();
  EXPECT_EQ(files_in_folder(), (std::set<std::string>{"x.json", "x.json.skipped", "x.json.skipped.1"}));
  EXPECT_EQ(fs::file_size(home_.sessions() / "x.json.skipped.1"), huge);
  EXPECT_EQ(slurp(home_.sessions() / "x.json.skipped"), "an earlier one");
  EXPECT_EQ(load(), 1u) << "set-aside files are never loaded";
  EXPECT_TRUE(log.take_warnings().empty());
}

TEST_F(SessionFilesTest, LoadStopsWhenAskedBetweenFiles) {
  for (std::string id : {"a", "b", "c"}) write_file(id + ".json", R"({"id": ")" + id + R"("})");
  int asked = 0;
  const auto loaded = run_to_completion(load_sessions(store_, [&] { return ++asked > 2; }));
  EXPECT_EQ(loaded, 2u);
  EXPECT_EQ(size(), 2u);
  EXPECT_EQ(find("c"), nullptr);
}

TEST_F(SessionFilesTest, MissingFolderLoadsNothingAndCreatesNothing) {
  EXPECT_EQ(load(), 0u);
  EXPECT_FALSE(fs::exists(home_.path() / ".morva"));
}

// ---- saving ----------------------------------------------------------------

Session small_session() {
  Session s = Session::create("s-1", "fix the \"bug\"", "claude-code", "solo");
  s.status = SessionStatus::Running;
  s.created_at = at(0, 500'000'000);
  s.events.push_back(events::Started{"agent", "fix", at(1)});
  s.events.push_back(events::ToolCallStart{"agent", "Read", Json{{"path", "a.txt"}, {"limit", 2}},
                                           at(2, 1'000)});
  s.event_count = 2;
  s.context_pressure_history = {0.5, std::numeric_limits<double>::infinity()};
  s.tool_counts = {{"Read", 1}};
  s.prompt_history = {"hi"};
  s.model_name = "model-x";
  s.total_input_tokens = 100;
  // What ingest's findings leave on a session, one of each.
  s.events = testing::with_hook_names(s.events, {"SessionStart", "PreToolUse"});
  s.observations.assign({Json::object({{"avg_ms", 120}, {"dimension", "latency"}}),
                         Json::object({{"cache_hit_rate", 0.5}, {"dimension", "token"}}),
                         Json::object({{"content", "ok"}, {"tool_name", "Read"}})});
  s.detections = {Json::object({{"category", "accuracy_risk"},
                                {"confidence", 0.5},
                                {"description", "High tool error rate"},
                                {"severity", "Error"}})};
  s.strategy_results = {Json::object({{"detection", "stale_context"},
                                      {"intervention", "Compact: reduce context"},
                                      {"strategy", "compact"}})};
  s.interventions = {Json::object({{"action", "High tool error rate"}, {"strategy", "nudge"}})};
  s.total_duration_ms = 1200;
  s.looped_tools = {"Read"};
  s.detection_categories = {"accuracy_risk", "stale_context"};
  return s;
}

TEST_F(SessionFilesTest, SavedFileGolden) {
  add(small_session());
  save();
  const char* const kExpected = R"({
  "agent_type": "claude-code",
  "completed_at": null,
  "context_pressure_history": [
    0.5,
    null
  ],
  "created_at": "2024-05-01T12:00:00.500+00:00",
  "detection_categories": [
    "accuracy_risk",
    "stale_context"
  ],
  "detections": [
    {
      "category": "accuracy_risk",
      "confidence": 0.5,
      "description": "High tool error rate",
      "severity": "Error"
    }
  ],
  "detections_count": 1,
  "event_count": 2,
  "events": [
    {
      "agent_id": "agent",
      "args": {
        "limit": 2,
        "path": "a.txt"
      },
      "timestamp": "2024-05-01T12:00:02.000001Z",
      "tool": "Read",
      "type": "tool_call_start"
    },
    {
      "agent_id": "agent",
      "task": "fix",
      "timestamp": "2024-05-01T12:00:01Z",
      "type": "started"
    }
  ],
  "health_score": null,
  "hook_names": [
    "PreToolUse",
    "SessionStart"
  ],
  "id": "s-1",
  "interventions": [
    {
      "action": "High tool error rate",
      "strategy": "nudge"
    }
  ],
  "interventions_count": 1,
  "looped_tools": [
    "Read"
  ],
  "model_name": "model-x",
  "observations": [
    {
      "avg_ms": 120,
      "dimension": "latency"
    },
    {
      "cache_hit_rate": 0.5,
      "dimension": "token"
    },
    {
      "content": "ok",
      "tool_name": "Read"
    }
  ],
  "observations_count": 3,
  "preset": "solo",
  "prompt_history": [
    "hi"
  ],
  "status": "running",
  "stop_reason": null,
  "strategy_results": [
    {
      "detection": "stale_context",
      "intervention": "Compact: reduce context",
      "strategy": "compact"
    }
  ],
  "subagent_count": 0,
  "task": "fix the \"bug\"",
  "tool_counts": {
    "Read": 1
  },
  "tool_errors": {},
  "total_cache_read": 0,
  "total_cache_write": 0,
  "total_duration_ms": 1200,
  "total_input_tokens": 100,
  "total_output_tokens": 0,
  "user_prompt_count": 0
})";
  EXPECT_EQ(saved("s-1"), kExpected);
}

TEST_F(SessionFilesTest, FileKeepsTheNewest200EventsNewestFirst) {
  Session s = Session::create("many", "", "solo", "solo");
  for (int i = 0; i < 250; ++i) s.events.push_back(i == 240 ? unwritable() : thinking(i));
  add(std::move(s));
  save();
  auto doc = parse_json(saved("many"));
  ASSERT_TRUE(doc);
  const Json& events = (*doc)["events"];
  ASSERT_EQ(events.size(), 199u) << "the unwritable event is left out but still counts";
  EXPECT_EQ(events.front()["text"], "step 249");
  EXPECT_EQ(events.back()["text"], "step 50");
}

TEST_F(SessionFilesTest, EmptyStoreStillCreatesAPrivateFolder) {
  save();
  ASSERT_TRUE(fs::is_directory(home_.sessions()));
  EXPECT_EQ(mode_of(home_.sessions()), 0700u);
  EXPECT_TRUE(files_in_folder().empty());
}

TEST_F(SessionFilesTest, EveryIdLandsInTheFolderAndLoadsBackUnderItself) {
  const std::string long_id(300, 'a');
  const std::string plain_128(128, 'b');
  struct Case {
    std::string id;
    std::string file;  // expected name; "" to only check it stays in the folder
  };
  const Case cases[] = {
      {"ordinary-ID_9", "ordinary-ID_9.json"},
      {plain_128, plain_128 + ".json"},
      {plain_128 + "b", ""},
      {"../x", "~2e2e2f78.json"},
      {"/abs", "~2f616273.json"},
      {"a/b", "~612f62.json"},
      {std::string("a\0b", 3), "~610062.json"},
      {"", "~.json"},
      {"..", "~2e2e.json"},
      {".", "~2e.json"},
      {"con", "con.json"},
      {"a\\b:c", "~615c623a63.json"},
      {"séance", "~73c3a9616e6365.json"},
      {long_id, "~h" + sha256_hex(long_id) + ".json"},
  };
  for (const auto& c : cases) add(Session::create(c.id, "task of " + c.id, "solo", "solo"));
  save();

  std::set<std::string> expected_files;
  for (const auto& c : cases) {
    const std::string name = session_file_name(c.id);
    EXPECT_EQ(name.find('/'), std::string::npos) << c.id;
    EXPECT_LE(name.size(), 255u) << c.id;
    if (!c.file.empty()) {
      EXPECT_EQ(name, c.file) << c.id;
    }
    expected_files.insert(name);
    EXPECT_EQ(mode_of(home_.sessions() / name), 0600u) << c.id;
  }
  EXPECT_EQ(files_in_folder(), expected_files) << "one file per id, nothing else";
  // Nothing was written beside the sessions folder.
  std::set<std::string> in_home;
  for (const auto& e : fs::recursive_directory_iterator(home_.path())) {
    if (e.path().parent_path() != home_.sessions()) in_home.insert(e.path().string());
  }
  EXPECT_EQ(in_home, (std::set<std::string>{(home_.path() / ".morva").string(),
                                           home_.sessions().string()}));

  SessionStore reloaded;
  EXPECT_EQ(run_to_completion(load_sessions(reloaded)), std::size(cases));
  const HeldSessions map(reloaded);
  for (const auto& c : cases) {
    ASSERT_NE(map.find(c.id), nullptr) << c.id;
    EXPECT_EQ(map.at(c.id).task, "task of " + c.id);
  }
}

TEST_F(SessionFilesTest, SaveLoadSaveGivesTheSameBytesAndKeepsEventOrder) {
  Session s = small_session();
  s.status = SessionStatus::Cancelled;
  s.completed_at = at(59, 123'456'789);
  s.tool_errors = {{"Read", 1}};
  s.stop_reason = "done";
  s.events.push_back(thinking(3), "Notification");
  HealthScore score;
  score.agent_id = "agent";
  score.overall = 0.8125;
  score.dimensions.memory = 0.5;
  s.health_score = score;
  add(std::move(s));
  save();
  const std::string first = saved("s-1");

  for (int round = 0; round < 2; ++round) {
    SessionStore again;
    ASSERT_EQ(run_to_completion(load_sessions(again)), 1u);
    {
      auto map = again.find("s-1")->read_blocking();
      const Session& loaded = *map;
      ASSERT_EQ(loaded.events.size(), 3u) << "round " << round;
      EXPECT_TRUE(loaded.events[0].is<events::Started>()) << "round " << round;
      EXPECT_TRUE(loaded.events[2].is<events::ThinkingDelta>()) << "round " << round;
    }
    run_to_completion(save_sessions(again));
    EXPECT_EQ(saved("s-1"), first) << "round " << round;
  }

  // An event that arrives after a reload goes after the loaded ones.
  SessionStore live;
  run_to_completion(load_sessions(live));
  {
    auto map = live.find("s-1")->write_blocking();
    Session& changed = *map;
    changed.events.push_back(thinking(4));
  }
  run_to_completion(save_sessions(live));
  auto doc = parse_json(saved("s-1"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["events"][0]["text"], "step 4");
  EXPECT_EQ((*doc)["events"][1]["text"], "step 3");
  EXPECT_EQ((*doc)["events"][3]["type"], "started");
}

// Tool arguments may nest as deep as the request reader admits; the file wraps
// them in levels of its own, and the loader must still take the file back.
TEST_F(SessionFilesTest, ArgumentsAsDeepAsARequestMayBeComeBackAfterARestart) {
  Json args = Json::array();
  for (std::size_t level = 1; level < kMaxJsonDepth; ++level) {
    Json outer = Json::array();
    outer.push_back(std::move(args));
    args = std::move(outer);
  }
  ASSERT_TRUE(parse_json(to_json_compact(args))) << "the reader admits these arguments";
  Session s = Session::create("deep", "", "solo", "solo");
  s.events.push_back(events::ToolCallStart{"agent", "Bash", args, at(1)});
  add(std::move(s));
  save();

  SessionStore reloaded;
  ASSERT_EQ(run_to_completion(load_sessions(reloaded)), 1u) << "the session is lost at the next start";
  const HeldSessions map(reloaded);
  ASSERT_EQ(map.at("deep").events.size(), 1u);
  EXPECT_EQ(map.at("deep").events[0].get_if<events::ToolCallStart>()->args, args);
}


// An idle server writes nothing: with no write to a session since the last
// pass, it is not even rendered; after one, only the files whose text
// changed are written, with the same bytes as a full rewrite.
TEST_F(SessionFilesTest, OnlyChangedSessionsAreWrittenAgain) {
  add(small_session());
  add(Session::create("idle", "", "solo", "solo"));
  save();
  const std::string idle = saved("idle");
  // Marks on disk that only a rewrite would remove.
  std::ofstream(home_.sessions() / "s-1.json", std::ios::binary) << "untouched";
  std::ofstream(home_.sessions() / "idle.json", std::ios::binary) << "untouched";

  save();
  EXPECT_EQ(saved("s-1"), "untouched");
  EXPECT_EQ(saved("idle"), "untouched");

  for (const SessionHandle& stored : store_.list()) stored->write_blocking();  // write accesses that change nothing
  save();
  EXPECT_EQ(saved("s-1"), "untouched");
  EXPECT_EQ(saved("idle"), "untouched");

  std::string expected;
  {
    auto session = store_.find("s-1")->write_blocking();
    session->events.push_back(thinking(9));
    expected = session_file_text(*session);
  }
  save();
  EXPECT_EQ(saved("s-1"), expected) << "a changed session is written in full, byte for byte";
  EXPECT_EQ(saved("idle"), "untouched");

  fs::remove(home_.sessions() / "idle.json");
  save();
  EXPECT_EQ(saved("idle"), idle) << "a file deleted behind the server's back comes back";

  add(Session::create("idle", "replaced", "solo", "solo"));
  save();
  EXPECT_NE(saved("idle"), idle) << "a new record under the same id is written";
}

// What identifies one version of a file: a pass writes a new file and
// renames it over the old, so a rewrite changes the inode even within one
// clock tick.
std::pair<ino_t, std::int64_t> version_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return {st.st_ino, std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// A start is a load: a file that holds what the server would write for its
// session counts as saved, so the passes after it rewrite nothing unchanged;
// a file in another form is written once; a changed session is written.
TEST_F(SessionFilesTest, LoadedFilesCountAsSavedUntilTheirSessionChanges) {
  // Written by hand: a pass of this process would remember what it wrote and
  // hide a loader that remembers nothing.
  write_file("s-1.json", session_file_text(small_session()));
  write_file("plain.json", session_file_text(Session::create("plain", "task", "solo", "solo")));
  write_file("older.json", R"({"id": "older", "task": "compact, as an older server wrote"})");
  ASSERT_EQ(load(), 3u);
  const auto versions = [this] {
    std::map<std::string, std::pair<ino_t, std::int64_t>> out;
    for (const std::string& name : files_in_folder()) out[name] = version_of(home_.sessions() / name);
    return out;
  };
  const auto loaded = versions();

  EXPECT_TRUE(run_to_completion(save_sessions(store_)).unsaved.empty());
  const auto first = versions();
  EXPECT_EQ(first.at("s-1.json"), loaded.at("s-1.json")) << "an unchanged file was rewritten";
  EXPECT_EQ(first.at("plain.json"), loaded.at("plain.json")) << "an unchanged file was rewritten";
  EXPECT_NE(first.at("older.json"), loaded.at("older.json")) << "a file in another form is written once";
  EXPECT_EQ(saved("older"), session_file_text(*find("older")));

  for (const SessionHandle& stored : store_.list()) stored->write_blocking();  // write accesses that change nothing
  save();
  EXPECT_EQ(versions(), first);

  std::string expected;
  {
    auto session = store_.find("s-1")->write_blocking();
    session->events.push_back(thinking(9));
    expected = session_file_text(*session);
  }
  save();
  const auto changed = versions();
  EXPECT_EQ(saved("s-1"), expected) << "a changed session is written";
  EXPECT_EQ(changed.at("plain.json"), first.at("plain.json"));
  EXPECT_EQ(changed.at("older.json"), first.at("older.json"));
}

// The pass tells which sessions it left unsaved and why, each logged once:
// one file that cannot be replaced, or a folder that cannot be made (every
// session then, under one line for the folder).
TEST_F(SessionFilesTest, SaveReportNamesEachSessionLeftUnsaved) {
  struct Case {
    const char* name;
    std::function<void(const TempHome&, const SessionStore&)> make;
    std::vector<std::pair<std::string, std::string>> unsaved;  // sorted by id, with the reason
    std::function<std::vector<std::string>(const TempHome&)> warnings;
  };
  const auto no_warnings = [](const TempHome&) { return std::vector<std::string>{}; };
  const Case cases[] = {
      {"every file writable", [](const TempHome&, const SessionStore&) {}, {}, no_warnings},
      {"a folder in one file's place",
       [](const TempHome& home, const SessionStore&) { fs::create_directories(home.sessions() / "b.json" / "inside"); },
       {{"b", "Is a directory"}},
       [](const TempHome&) {
         return std::vector<std::string>{"Cannot save session session_id=b error=Is a directory"};
       }},
      {"a regular file in the folder's place",
       [](const TempHome& home, const SessionStore&) {
         fs::create_directories(home.sessions().parent_path());
         std::ofstream(home.sessions()) << "not a folder";
       },
       {{"a", "Not a directory"}, {"b", "Not a directory"}},
       [](const TempHome& home) {
         return std::vector<std::string>{"Cannot create the sessions folder path=" + home.sessions().string() +
                                         " error=Not a directory"};
       }},
  };
  for (const Case& c : cases) {
    TempHome home;
    SessionStore store;
    {
      store.put(Session::create("a", "", "solo", "solo"));
      store.put(Session::create("b", "", "solo", "solo"));
      c.make(home, store);
    }
    LogCapture log(kSessionFilesLogTarget);
    SaveReport report = run_to_completion(save_sessions(store));
    std::sort(report.unsaved.begin(), report.unsaved.end(),
              [](const UnsavedSession& x, const UnsavedSession& y) { return x.id < y.id; });
    ASSERT_EQ(report.unsaved.size(), c.unsaved.size()) << c.name;
    for (std::size_t i = 0; i < c.unsaved.size(); ++i) {
      EXPECT_EQ(report.unsaved[i].id, c.unsaved[i].first) << c.name;
      EXPECT_EQ(report.unsaved[i].reason, c.unsaved[i].second) << c.name;
    }
    EXPECT_EQ(log.take_warnings(), c.warnings(home)) << c.name;
    for (const std::string id : {"a", "b"}) {
      const bool reported = std::any_of(c.unsaved.begin(), c.unsaved.end(), [&](const auto& u) { return u.first == id; });
      if (!reported) {
        EXPECT_TRUE(parse_json(slurp(home.sessions() / session_file_name(id)))) << c.name << ": " << id;
      }
    }
  }
}

// A file that cannot be written is logged once per pass, with the session's
// id and the system's reason; the other sessions are still saved.
TEST_F(SessionFilesTest, UnwritableFileIsLoggedOncePerPass) {
  add(Session::create("blocked", "", "solo", "solo"));
  add(Session::create("fine", "", "solo", "solo"));
  // A folder in the file's place: the rename over it fails.
  fs::create_directories(home_.sessions() / "blocked.json" / "inside");
  LogCapture log(kSessionFilesLogTarget);
  for (int pass = 0; pass < 2; ++pass) {
    save();
    EXPECT_EQ(log.take_warnings(),
              std::vector<std::string>{"Cannot save session session_id=blocked error=Is a directory"})
        << "pass " << pass;
  }
  EXPECT_TRUE(parse_json(saved("fine")));
  EXPECT_EQ(files_in_folder(), (std::set<std::string>{"blocked.json", "fine.json"}))
      << "no temporary file is left behind";
}

// A pass of more sessions than one flush of the disk covers (they are made
// durable in batches, then renamed): every file lands whole, a failure in a
// later batch is reported for its session alone, and nothing is left behind.
TEST_F(SessionFilesTest, APassOfManyBatchesSavesEveryFile) {
  constexpr int kSessions = 2'500;
  const std::string blocked = "s2100";
  for (int i = 0; i < kSessions; ++i) add(Session::create("s" + std::to_string(i), "", "solo", "solo"));
  fs::create_directories(home_.sessions() / (blocked + ".json") / "inside");
  LogCapture log(kSessionFilesLogTarget);
  save();
  EXPECT_EQ(log.take_warnings(),
            std::vector<std::string>{"Cannot save session session_id=" + blocked + " error=Is a directory"});
  const auto names = files_in_folder();
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kSessions)) << "no temporary file is left behind";
  for (int i : {0, 1023, 1024, 2047, 2048, kSessions - 1}) {
    EXPECT_TRUE(parse_json(saved("s" + std::to_string(i)))) << i;
  }
}

TEST_F(SessionFilesTest, OverlappingPassesLeaveOnlyCompleteFiles) {
  for (int i = 0; i < 50; ++i) {
    Session s = Session::create("s" + std::to_string(i), "", "solo", "solo");
    for (int e = 0; e < 20; ++e) s.events.push_back(thinking(e));
    add(std::move(s));
  }
  boost::asio::io_context io;
  for (int i = 0; i < 3; ++i) boost::asio::co_spawn(io, save_sessions(store_), boost::asio::detached);
  std::thread a([&] { io.run(); });
  std::thread b([&] { run_to_completion(save_sessions(store_)); });
  io.run();
  a.join();
  b.join();
  const auto names = files_in_folder();
  EXPECT_EQ(names.size(), 50u) << "no temporary file is left behind";
  for (const auto& name : names) {
    EXPECT_TRUE(parse_json(slurp(home_.sessions() / name))) << name;
  }
}

TEST_F(SessionFilesTest, RemovedFileDoesNotComeBack) {
  add(Session::create("a/b", "", "solo", "solo"));
  add(Session::create("keep", "", "solo", "solo"));
  save();
  run_to_completion([this]() -> boost::asio::awaitable<void> {
    std::vector<std::string> names;
    {
      const SessionHandle removed = store_.remove("a/b");
      auto session = co_await removed->read();
      names = session_file_names(*session);
    }
    remove_session_files(names);
    remove_session_files({"never-saved.json"});  // no file: nothing happens, nothing logged
  }());
  save();
  EXPECT_EQ(files_in_folder(), (std::set<std::string>{"keep.json"}));
}

// A deletion waits for no save pass: one pass is held at the last session it
// lists (its lock held), having rendered the others; a session it rendered is
// deleted meanwhile, at once, and its file does not come back once the pass
// renames what it rendered.
TEST_F(SessionFilesTest, ADeletionDuringAPassWaitsForItNotAndItsFileStaysGone) {
  for (int i = 0; i < 8; ++i) add(Session::create("s" + std::to_string(i), "", "solo", "solo"));
  save();
  for (const SessionHandle& stored : store_.list()) (void)stored->write_blocking();  // all changed
  const std::vector<SessionHandle> listed = store_.list();
  const SessionHandle last = listed.back();
  const SessionHandle first = listed.front();
  std::optional<WriteGuard<Session>> held{last->write_blocking()};
  std::thread pass([this] { run_to_completion(save_sessions(store_)); });
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       last->queued() == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
  }
  ASSERT_EQ(last->queued(), 1u) << "the pass waits at the last session";
  run_to_completion([&]() -> boost::asio::awaitable<void> {
    std::vector<std::string> names;
    {
      const SessionHandle removed = store_.remove(first->id());
      auto session = co_await removed->read();
      names = session_file_names(*session);
    }
    remove_session_files(names);
  }());
  EXPECT_FALSE(fs::exists(home_.sessions() / (first->id() + ".json"))) << "deleted while the pass waits";
  held.reset();
  pass.join();
  EXPECT_FALSE(fs::exists(home_.sessions() / (first->id() + ".json")));
  EXPECT_EQ(files_in_folder().size(), 7u);
}

// The count members go on from where the file left them, whether the file
// holds the lists themselves or (written before it did) only their counts.
TEST_F(SessionFilesTest, ListCountsSurviveARestart) {
  struct Case {
    const char* name;
    std::function<void(const TempHome&)> make;  // leaves the file "counted.json"
    std::size_t detections_held;                // after the reload
  };
  const Case cases[] = {
      {"a file holding the lists",
       [](const TempHome&) {
         Session s = Session::create("counted", "", "solo", "solo");
         s.detections.assign(3, Json::object());
         s.interventions.assign(2, Json::object());
         s.observations.assign(std::vector<Json>(5, Json::object()));
         SessionStore store;
         store.put(std::move(s));
         run_to_completion(save_sessions(store));
       },
       3},
      {"an older file holding only the counts",
       [](const TempHome& home) {
         fs::create_directories(home.sessions());
         std::ofstream(home.sessions() / "counted.json")
             << R"({"id": "counted", "detections_count": 3, "interventions_count": 2, "observations_count": 5})";
       },
       0},
  };
  for (const Case& c : cases) {
    TempHome home;  // one folder per case
    c.make(home);
    SessionStore reloaded;
    ASSERT_EQ(run_to_completion(load_sessions(reloaded)), 1u) << c.name;
    {
      auto map = reloaded.find("counted")->write_blocking();
      Session& back = *map;
      EXPECT_EQ(back.detections.size(), c.detections_held) << c.name;
      back.detections.push_back(Json::object());  // one added after the restart
    }
    run_to_completion(save_sessions(reloaded));
    const Json doc = *parse_json(slurp(home.sessions() / "counted.json"));
    EXPECT_EQ(doc.at("detections_count"), 4) << c.name;
    EXPECT_EQ(doc.at("interventions_count"), 2) << c.name;
    EXPECT_EQ(doc.at("observations_count"), 5) << c.name;
  }
}

TEST_F(SessionFilesTest, AutosaveWritesOnlyAfterItsInterval) {
  add(Session::create("auto", "", "solo", "solo"));
  boost::asio::io_context io;
  boost::asio::co_spawn(io, autosave_loop(store_, std::chrono::milliseconds(100)),
                        boost::asio::detached);
  // Runs the loop until `done` holds, within a deadline far above the interval.
  const auto run_until = [&io](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io.run_one_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  const auto started = std::chrono::steady_clock::now();
  io.poll();
  EXPECT_FALSE(fs::exists(home_.sessions())) << "nothing is saved at start";
  ASSERT_TRUE(run_until([&] { return fs::exists(home_.sessions() / "auto.json"); }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100))
      << "saved before its interval";
  EXPECT_EQ(files_in_folder(), (std::set<std::string>{"auto.json"}));
  fs::remove(home_.sessions() / "auto.json");
  EXPECT_TRUE(run_until([&] { return fs::exists(home_.sessions() / "auto.json"); }))
      << "and again every interval";
}

// ---- what the server found survives a restart ------------------------------

template <class List>
std::vector<Json> newest(const List& list, std::size_t n) {
  return std::vector<Json>(list.end() - static_cast<std::ptrdiff_t>(n), list.end());
}

// Every list past its cap: the file keeps the newest entries ingest would
// keep, the reloaded session holds them in order with the health inputs and
// detector signals they give, and saving it again writes the same bytes.
TEST_F(SessionFilesTest, EveryListSurvivesARestartNewestKept) {
  Session s = Session::create("lists", "", "claude-code", "claude-code");
  for (int i = 0; i < 250; ++i) {
    s.events.push_back(thinking(i), "Hook" + std::to_string(i));
  }
  std::vector<Json> outputs;
  for (std::size_t i = 0; i < kKeptBatchObservations + 20; ++i) {
    outputs.push_back(Json::object({{"avg_ms", i}, {"dimension", "latency"}}));
  }
  s.observations.assign(outputs);
  auto entry = [](const char* key, std::size_t i) { return Json::object({{key, "entry " + std::to_string(i)}}); };
  for (std::size_t i = 0; i < kKeptFindings + 5; ++i) {
    s.detections.push_back(entry("description", i));
    s.strategy_results.push_back(entry("intervention", i));
    s.interventions.push_back(entry("action", i));
  }
  s.total_duration_ms = std::numeric_limits<std::uint64_t>::max();
  s.looped_tools = {"Bash", "Read"};
  s.detection_categories = {"loop", "secret_leak"};
  const HealthDimensions factors = s.observations.factors();
  add(std::move(s));
  save();
  const std::string first = saved("lists");

  SessionStore reloaded;
  ASSERT_EQ(run_to_completion(load_sessions(reloaded)), 1u);
  {
    auto map = reloaded.find("lists")->read_blocking();
    const Session& back = *map;
    ASSERT_EQ(back.events.size(), kSavedEventLimit);
    EXPECT_EQ(back.events.front().get_if<events::ThinkingDelta>()->text, "step 50");
    std::vector<std::string> names;
    for (int i = 50; i < 250; ++i) names.push_back("Hook" + std::to_string(i));
    EXPECT_EQ(testing::stored_hook_names(back.events), names) << "each name still beside its event";
    EXPECT_EQ(std::vector<Json>(back.observations.begin(), back.observations.end()),
              newest(outputs, kKeptBatchObservations));
    EXPECT_EQ(back.observations.signals().size(), kKeptBatchObservations);
    EXPECT_EQ(back.observations.factors().latency, factors.latency) << "health reads the same outputs";
    auto expected = [&](const char* key) {
      std::vector<Json> list;
      for (std::size_t i = 5; i < kKeptFindings + 5; ++i) list.push_back(entry(key, i));
      return list;
    };
    EXPECT_EQ(back.detections, expected("description"));
    EXPECT_EQ(back.strategy_results, expected("intervention"));
    EXPECT_EQ(back.interventions, expected("action"));
    EXPECT_EQ(back.total_duration_ms, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(back.looped_tools, (std::set<std::string>{"Bash", "Read"}));
    EXPECT_EQ(back.detection_categories, (std::set<std::string>{"loop", "secret_leak"}));
  }
  run_to_completion(save_sessions(reloaded));
  EXPECT_EQ(saved("lists"), first);
  const Json doc = *parse_json(first);
  EXPECT_EQ(doc.at("detections_count"), kKeptFindings + 5) << "the count still counts what the cap let go";
  EXPECT_EQ(doc.at("observations_count"), kKeptBatchObservations + 20);
}

// Hook names are kept only where each still names its own event; elsewhere
// the views derive a name from the event, as they did before the restart.
TEST_F(SessionFilesTest, HookNamesComeBackOnlyBesideTheirEvents) {
  const std::string two_events = R"("events": [)"
                                 R"({"type": "thinking_delta", "agent_id": "a", "text": "2", "timestamp": "2024-05-01T12:00:02Z"},)"
                                 R"({"type": "thinking_delta", "agent_id": "a", "text": "1", "timestamp": "2024-05-01T12:00:01Z"}])";
  const std::string bad_second = R"("events": [)"
                                 R"({"type": "thinking_delta", "agent_id": "a", "text": "2", "timestamp": "2024-05-01T12:00:02Z"},)"
                                 R"({"type": "no_such_type", "timestamp": "2024-05-01T12:00:01Z"}])";
  struct Case {
    const char* name;
    std::string members;
    std::vector<std::string> names;  // oldest first
  };
  const Case cases[] = {
      {"one name per event, newest first", two_events + R"(, "hook_names": ["Stop", "Notification"])",
       {"Notification", "Stop"}},
      {"fewer names than events", two_events + R"(, "hook_names": ["Stop"])", {}},
      {"more names than events", two_events + R"(, "hook_names": ["Stop", "Notification", "Stop"])", {}},
      {"a name that is not a text", two_events + R"(, "hook_names": ["Stop", 5])", {}},
      {"an event that does not read", bad_second + R"(, "hook_names": ["Stop", "Notification"])", {}},
      {"names of the wrong type", two_events + R"(, "hook_names": "Stop")", {}},
  };
  for (const Case& c : cases) {
    auto doc = parse_json(R"({"id": "h", )" + c.members + "}");
    ASSERT_TRUE(doc) << c.name;
    EXPECT_EQ(testing::stored_hook_names(session_from_json(*doc).events), c.names) << c.name;
  }

  // Saving: names are written only while they pair with the saved events.
  struct Saved {
    const char* name;
    std::function<void(Session&)> change;
    Json names;
  };
  const Saved saves[] = {
      {"paired", [](Session&) {}, Json::array({"B", "A"})},
      {"an event stored without a name", [](Session& s) { s.events.push_back(thinking(3)); }, Json::array()},
      {"an event left out of the file",
       [](Session& s) {
         // Stored events never change: the list is stored anew with the first one replaced.
         KeptEvents events;
         for (std::size_t i = 0; i < s.events.size(); ++i) {
           events.push_back(i == 0 ? unwritable() : s.events[i], s.events.hook_name(i));
         }
         s.events = std::move(events);
       },
       Json::array()},
  };
  for (const Saved& c : saves) {
    Session s = Session::create("h", "", "solo", "solo");
    s.events.push_back(thinking(1));
    s.events.push_back(thinking(2));
    s.events = testing::with_hook_names(s.events, {"A", "B"});
    c.change(s);
    EXPECT_EQ(session_to_json(s).at("hook_names"), c.names) << c.name;
  }
}

// Names stored on some events only (a session fed by the batch and the
// single-event routes) are not written, and the restarted session traces its
// hooks exactly as before: by names derived from the events. Names on every
// event come back on the same events.
TEST_F(SessionFilesTest, HookNamesOnSomeEventsRoundTripToTheSameTrace) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> names;  // per event, oldest first
    Json written;                                   // newest first
    std::vector<std::string> loaded;                // oldest first
  };
  const Case cases[] = {
      {"every event named", {"SessionStart", "Stop", "Notification"}, Json::array({"Notification", "Stop", "SessionStart"}),
       {"SessionStart", "Stop", "Notification"}},
      {"the newest unnamed", {"SessionStart", "Stop", std::nullopt}, Json::array(), {}},
      {"the oldest unnamed", {std::nullopt, "Stop", "Notification"}, Json::array(), {}},
      {"none named", {std::nullopt, std::nullopt, std::nullopt}, Json::array(), {}},
  };
  for (const Case& c : cases) {
    Session s = Session::create("h", "", "solo", "solo");
    for (std::size_t i = 0; i < c.names.size(); ++i) s.events.push_back(thinking(static_cast<int>(i)), c.names[i]);
    const Json doc = session_to_json(s);
    EXPECT_EQ(doc.at("hook_names"), c.written) << c.name;
    const Session back = session_from_json(doc);
    ASSERT_EQ(back.events.size(), c.names.size()) << c.name;
    EXPECT_EQ(testing::stored_hook_names(back.events), c.loaded) << c.name;
    EXPECT_EQ(to_json_compact(testing::build_hook_trace(back.events)),
              to_json_compact(testing::build_hook_trace(s.events)))
        << c.name;
  }
}

// A session the rules have already reported on, restarted: the next pass
// reports none of it again. A file without the bookkeeping (as older
// servers wrote it) reports all of it again, which is what the saved members
// prevent.
TEST_F(SessionFilesTest, RestoredSessionDoesNotReportItsFindingsAgain) {
  Session s = Session::create("found", "", "claude-code", "claude-code");
  auto call = [&s](const std::string& tool, const std::string& output) {
    s.events.push_back(events::ToolCallStart{"a", tool, Json::object(), at(1)});
    ToolResult result;
    result.content = output;
    s.events.push_back(events::ToolCallEnd{"a", tool, std::move(result), at(2)});
  };
  call("Bash", "ok");
  call("Bash", "ok");  // a loop: four Bash events in a row
  call("Read", "password=hunter2");
  s.event_count = s.events.size();
  s.context_pressure_history = {0.9};
  s.tool_counts = {{"Bash", 2}, {"Read", 1}};
  s.tool_errors = {{"Bash", 1}};
  s.total_input_tokens = 100'000;
  add(std::move(s));

  // One detection pass (every tool result gets one), with no detectors: only
  // the session rules.
  const HarnessRegistry no_detectors;
  auto pass = [&no_detectors](const SessionStore& store) {
    EventContext context{"found", "a", "PostToolUse", IngestRoad::Single};
    PipelineSummary summary = run_to_completion(run_event_pipeline(
        store, context, no_detectors, events::OutputDelta{"a", "thinking", at(3)}, nullptr));
    std::vector<std::string> categories;
    for (const Json& d : summary.detections) categories.push_back(d.at("category").get<std::string>());
    std::sort(categories.begin(), categories.end());
    return categories;
  };
  const std::vector<std::string> every_rule{"accuracy_risk", "cost_anomaly", "loop", "secret_leak",
                                            "stale_context"};
  ASSERT_EQ(pass(store_), every_rule) << "the fixture trips every rule";
  ASSERT_EQ(pass(store_), std::vector<std::string>{}) << "and the running server reports each once";
  save();
  const Json file = *parse_json(saved("found"));

  struct Case {
    const char* name;
    std::vector<const char*> removed;
    std::vector<std::string> reported;
  };
  const Case cases[] = {
      {"the file as saved", {}, {}},
      {"an older file without the lists and sets",
       {"detection_categories", "detections", "hook_names", "interventions", "looped_tools", "observations",
        "strategy_results", "total_duration_ms"},
       every_rule},
  };
  for (const Case& c : cases) {
    Json doc = file;
    for (const char* key : c.removed) doc.erase(key);
    SessionStore reloaded;
    reloaded.put(session_from_json(doc));
    EXPECT_EQ(pass(reloaded), c.reported) << c.name;
  }
}

// ---- the home folder -------------------------------------------------------

TEST(HomeDir, UserProfileThenHomeThenNone) {
  TempHome guard;  // restores both variables afterwards
  struct Case {
    const char* name;
    const char* profile;  // nullptr: unset
    const char* home;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"USERPROFILE first", "/p", "/h", "/p"},
      {"USERPROFILE not UTF-8 falls back to HOME", "/p\xff", "/h", "/h"},
      {"HOME alone", nullptr, "/h", "/h"},
      {"an empty value counts as unset", "", "/h", "/h"},
      {"both empty", "", "", std::nullopt},
      {"neither set", nullptr, nullptr, std::nullopt},
      {"neither valid", "\xc3", "\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    c.profile ? ::setenv("USERPROFILE", c.profile, 1) : ::unsetenv("USERPROFILE");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    auto got = home_dir();
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.expected) << c.name;
  }
  ::unsetenv("USERPROFILE");
  ::unsetenv("HOME");
  EXPECT_EQ(sessions_dir(), fs::path(".") / ".morva" / "sessions");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(sessions_dir(), fs::path(".") / ".morva" / "sessions");
}

}  // namespace
}  // namespace morva::server
