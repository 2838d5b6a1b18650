// The findings a session keeps (detections, strategy results, interventions)
// are kept items like its outputs and prompts: charged to the outputs
// account for as long as anything keeps them alive, the oldest item of that
// account going first past its budget, across sessions and kinds; a finding
// an answer still holds when its list drops it stays charged until the
// answer lets go; and saved sessions load back the same, aged by activity.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "analysis/report_stream.h"
#include "base/run_to_completion.h"
#include "ingest_server.h"
#include "session/files.h"
#include "session/kept_findings.h"
#include "session/session_lists.h"
#include "session/store.h"
#include "temp_home.h"

namespace morva::server {
namespace {

// The lists of the outputs account, in the order a session holds them.
enum class List { Observation, Prompt, Detection, Strategy, Intervention };
constexpr List kLists[] = {List::Observation, List::Prompt, List::Detection, List::Strategy, List::Intervention};

const char* name_of(List list) {
  static constexpr const char* kNames[] = {"observation", "prompt", "detection", "strategy result", "intervention"};
  return kNames[static_cast<int>(list)];
}

// A finding as the hallucination rule makes it: the client's path quoted in
// its description and again in its evidence.
Json finding(const std::string& quote, int n) {
  const std::string path = quote + std::to_string(n);
  return Json::object({{"category", "hallucination"},
                       {"description", "Agent referenced non-existent file: " + path},
                       {"evidence", {{"reference", path}}},
                       {"confidence", 1.0}});
}

const KeptFindings* findings_of(const Session& session, List list) {
  switch (list) {
    case List::Detection: return &session.detections;
    case List::Strategy: return &session.strategy_results;
    case List::Intervention: return &session.interventions;
    default: return nullptr;
  }
}
KeptFindings* findings_of(Session& session, List list) {
  return const_cast<KeptFindings*>(findings_of(std::as_const(session), list));
}

std::size_t size_of(const Session& session, List list) {
  if (list == List::Observation) return session.observations.size();
  if (list == List::Prompt) return session.prompt_history.size();
  return findings_of(session, list)->size();
}

// What a session's outputs-account lists hold by their own estimates.
std::uint64_t output_bytes(const Session& session) {
  std::uint64_t bytes = session.observations.bytes() + session.prompt_history.bytes();
  for (List list : {List::Detection, List::Strategy, List::Intervention}) bytes += findings_of(session, list)->bytes();
  return bytes;
}

// A store with verbs for the scenarios: items pushed as ingest appends them.
class FindingsStore {
 public:
  explicit FindingsStore(std::uint64_t output_budget = kKeptOutputBudget)
      : store_(kKeptEventBudget, output_budget) {}

  void push(const std::string& id, List list, const std::string& quote, int n) {
    if (!store_.find(id)) store_.put(Session::create(id, "task", "agent", "default"));
    auto session = store_.find(id)->write_blocking();
    switch (list) {
      case List::Observation:
        session->observations.push(Json::object({{"dimension", "x"}, {"t", quote + std::to_string(n)}}), 500);
        break;
      case List::Prompt: session->prompt_history.push(quote + std::to_string(n), kKeptPrompts); break;
      default:
        findings_of(*session, list)->push_back(finding(quote, n));
        trim_findings(*session);
        break;
    }
  }
  // As ingest does once a request stored what it keeps.
  void keep_within_budget() {
    if (store_.kept_over_budget()) run_to_completion(store_.keep_events_within_budget());
  }
  template <class F>
  auto with(const std::string& id, F look) {
    auto session = store_.find(id)->write_blocking();
    return look(*session);
  }
  std::size_t kept(const std::string& id, List list) {
    return with(id, [&](const Session& s) { return size_of(s, list); });
  }
  std::uint64_t bytes_of(const std::vector<std::string>& ids) {
    std::uint64_t bytes = 0;
    for (const std::string& id : ids) bytes += with(id, [](const Session& s) { return output_bytes(s); });
    return bytes;
  }
  void remove(const std::string& id) { store_.remove(id); }
  // What every session of the store holds in the account's lists.
  std::uint64_t bytes_of_all() {
    std::uint64_t bytes = 0;
    for (const SessionHandle& listed : store_.list()) bytes += output_bytes(*listed->read_blocking());
    return bytes;
  }
  // Whether any session's findings still hold `finding`.
  bool keeps(const KeptFindingRef& finding) {
    for (const SessionHandle& listed : store_.list()) {
      auto session = listed->read_blocking();
      for (List list : {List::Detection, List::Strategy, List::Intervention}) {
        const KeptFindings& findings = *findings_of(*session, list);
        for (std::size_t i = 0; i < findings.size(); ++i) {
          if (findings.ref(i) == finding) return true;
        }
      }
    }
    return false;
  }

  const KeptMemory& account() const { return store_.kept_output_memory(); }
  const KeptMemory& events_account() const { return store_.kept_memory(); }
  const SessionStore& store() const { return store_; }

 private:
  SessionStore store_;
};

// ---- counted ------------------------------------------------------------------------

// Findings-heavy sessions: what the account holds is what their lists hold,
// quotes and all; the cap and a deletion give it back.
TEST(KeptFindings, AreCountedInTheOutputsAccountForTheirLife) {
  const std::string quote(64 * 1024, 'p');
  struct Case {
    const char* name;
    std::vector<std::pair<List, int>> pushes;  // each list's count, into one session
    std::map<List, std::size_t> kept;
  };
  const Case cases[] = {
      {"detections quoting long paths", {{List::Detection, 20}}, {{List::Detection, 20}}},
      {"every kind of finding",
       {{List::Detection, 8}, {List::Strategy, 8}, {List::Intervention, 8}},
       {{List::Detection, 8}, {List::Strategy, 8}, {List::Intervention, 8}}},
      {"past the cap, the newest kept", {{List::Intervention, kKeptFindings + 30}}, {{List::Intervention, kKeptFindings}}},
      {"beside outputs and prompts",
       {{List::Observation, 5}, {List::Detection, 5}, {List::Prompt, 5}, {List::Strategy, 5}},
       {{List::Observation, 5}, {List::Detection, 5}, {List::Prompt, 5}, {List::Strategy, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FindingsStore t;
    t.push("other", List::Detection, quote, 0);
    const std::uint64_t other = t.account().held();
    std::uint64_t kept_quotes = 0;
    for (const auto& [list, count] : c.pushes) {
      for (int n = 0; n < count; ++n) t.push("s", list, quote, n);
      kept_quotes += c.kept.at(list) * quote.size();
    }
    for (const auto& [list, count] : c.kept) EXPECT_EQ(t.kept("s", list), count) << name_of(list);
    EXPECT_EQ(t.account().held(), t.bytes_of({"s", "other"}));
    // A finding quotes its path twice; every other item once.
    EXPECT_GE(t.account().held() - other, kept_quotes);
    EXPECT_EQ(t.events_account().held(), 0u) << "findings never count against the kept events";
    t.remove("s");
    EXPECT_EQ(t.account().held(), other);
  }
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A kept finding holds its value in a shared block of its own: charged as
// malloc hands them out, or the budget bounds nothing.
TEST(KeptFindings, AreChargedAsTheAllocatorHandsThemOut) {
  auto heap_in_use = [] {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  Json members = Json::object();
  for (int i = 0; i < 20'000; ++i) members["k" + std::to_string(i)] = "v";
  const std::vector<std::pair<const char*, Json>> cases = {
      {"a long quote", finding(std::string(1 << 20, 'x'), 0)},
      {"many small members", Json::object({{"evidence", members}})},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    KeptFindings kept{Json::object()};  // the list's own blocks made already
    const std::uint64_t charged_before = kept.bytes();
    Json copy = value;
    const std::uint64_t before = heap_in_use();
    kept.push_back(std::move(copy));
    const std::uint64_t after = heap_in_use();
    // The value was moved in: what was allocated is the shared block, and
    // the value's own heap, which the moved-from copy gave up.
    const double measured = static_cast<double>(after - before + heap_bytes(kept.back()));
    const double estimated = static_cast<double>(kept.bytes() - charged_before);
    EXPECT_GT(estimated, measured * 0.85) << measured;
    EXPECT_LT(estimated, measured * 1.15) << measured;
  }
}
#endif

// ---- past the budget, the oldest item of the account goes first --------------------

TEST(KeptFindings, PastTheBudgetTheOldestItemGoesFirstAcrossSessionsAndKinds) {
  // Two sessions taking turns, each push of a kind the one before it did not
  // push, so every list of both sessions holds some of the oldest items.
  std::vector<std::pair<std::string, List>> order;
  for (int i = 0; i < 60; ++i) order.emplace_back(i % 3 == 1 ? "b" : "a", kLists[(i * 2 + i / 5) % 5]);
  const std::string quote(2'000, 'x');
  auto push_all = [&](FindingsStore& t) {
    int n = 0;
    for (const auto& [id, list] : order) t.push(id, list, quote, n++);
  };
  struct Case {
    const char* name;
    double budget_share;  // of what every push holds
  };
  for (const Case c : {Case{"a few go", 0.9}, Case{"half go", 0.5}, Case{"most go", 0.2}}) {
    SCOPED_TRACE(c.name);
    FindingsStore full;
    push_all(full);
    FindingsStore t(static_cast<std::uint64_t>(static_cast<double>(full.account().held()) * c.budget_share));
    push_all(t);
    t.keep_within_budget();
    EXPECT_LE(t.account().held(), t.account().trim_target());
    EXPECT_EQ(t.account().held(), t.bytes_of({"a", "b"}));
    // What went is exactly the oldest pushes, whatever their session and kind.
    std::map<std::pair<std::string, List>, std::size_t> pushed, dropped, oldest;
    for (const auto& item : order) ++pushed[item];
    std::size_t dropped_total = 0;
    for (const auto& [item, count] : pushed) {
      dropped[item] = count - t.kept(item.first, item.second);
      dropped_total += dropped[item];
    }
    ASSERT_GT(dropped_total, 0u);
    for (std::size_t i = 0; i < dropped_total; ++i) ++oldest[order[i]];
    for (const auto& [item, count] : dropped) {
      EXPECT_EQ(count, oldest[item]) << item.first << " " << name_of(item.second);
    }
  }
}

// Through the routes: batch posts of a tool call naming a long path that no
// file has, whose findings quote it on every pass, into a few sessions past
// a small budget; the account stays within it, and what the sessions hold by
// their values too.
TEST(KeptFindings, PostsQuotingLongPathsStayWithinTheBudget) {
  testing::TempHome home;
  testing::IngestServer server;
  constexpr std::uint64_t kBudget = 4 * 1024 * 1024;
  server.state()->sessions = SessionStore(kKeptEventBudget, kBudget);
  const SessionStore& store = server.state()->sessions;
  const std::string path = "/nowhere/" + std::string(128 * 1024, 'p');
  const char* const ids[] = {"a", "b", "c"};
  std::size_t most_findings = 0;
  for (int n = 0; n < 12; ++n) {
    const std::string id = ids[n % 3];
    Json element = Json::object({{"sessionId", id},
                                 {"hookName", "PreToolUse"},
                                 {"payload", {{"tool_name", "Read"}, {"tool_input", {{"file_path", path + std::to_string(n)}}}}}});
    HttpResponse answer =
        server.Post("/api/v1/ingest/batch", to_json_compact(Json::object({{"events", Json::array({element})}})));
    ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 300);
    std::uint64_t held_by_values = 0;
    for (const char* each : ids) {
      server.WithSession(each, [&](const Session* session) {
        if (!session) return;
        for (List list : kLists) {
          if (const KeptFindings* findings = findings_of(*session, list)) {
            for (const Json& value : *findings) held_by_values += heap_bytes(value);
            most_findings = std::max(most_findings, findings->size());
          }
        }
      });
    }
    EXPECT_LE(store.kept_output_memory().held(), kBudget) << "after post " << n;
    EXPECT_LE(held_by_values, kBudget) << "after post " << n;
  }
  EXPECT_GT(most_findings, 0u) << "the posts made no findings: the scenario tests nothing";
}

// ---- what a holder keeps alive stays charged ------------------------------------------

// What holds a finding: a pointer taken from its list, or an analysis answer
// not yet read, which writes the findings from the kept ones.
struct Holder {
  const char* name;
  std::function<std::shared_ptr<void>(const Session&)> take;
};

TEST(KeptFindings, AFindingHeldWhenItsListDropsItStaysChargedUntilLetGo) {
  const std::string quote(256 * 1024, 'q');
  const Holder holders[] = {
      {"a pointer", [](const Session& s) { return std::make_shared<KeptFindingRef>(s.detections.ref(0)); }},
      {"an unread analysis", [](const Session& s) { return std::shared_ptr<void>(analysis_report_body(s)); }},
  };
  struct Case {
    const char* name;
    std::function<void(FindingsStore&)> take_away;  // the held finding, from session "s"
  };
  const Case cases[] = {
      {"past the cap",
       [](FindingsStore& t) {
         for (int n = 1; n <= static_cast<int>(kKeptFindings); ++n) t.push("s", List::Detection, "d", n);
       }},
      {"past the budget, by posts to another session",
       [&](FindingsStore& t) {
         for (int n = 1; n <= 6; ++n) t.push("other", List::Prompt, quote, n);
         t.keep_within_budget();
       }},
      {"with its session deleted", [](FindingsStore& t) { t.remove("s"); }},
      {"with its list assigned anew", [](FindingsStore& t) { t.with("s", [](Session& s) { s.detections = {}; }); }},
  };
  for (const Holder& holder : holders) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(holder.name) + ", " + c.name);
      // Room for about four quotes: the held finding, of two, is the oldest item.
      FindingsStore t(4 * quote.size() * 2);
      t.push("s", List::Detection, quote, 0);
      const std::uint64_t finding_bytes = t.account().held();
      const std::weak_ptr<const Json> kept = t.with("s", [](const Session& s) { return s.detections.ref(0); });
      std::shared_ptr<void> held = t.with("s", [&](const Session& s) { return holder.take(s); });
      c.take_away(t);
      ASSERT_FALSE(t.keeps(kept.lock()));
      EXPECT_EQ(t.account().left_behind(), finding_bytes);
      EXPECT_EQ(t.account().held(), finding_bytes + t.bytes_of_all());
      // Unchanged for its holder, and released with it.
      EXPECT_EQ(*kept.lock(), finding(quote, 0));
      held.reset();
      EXPECT_TRUE(kept.expired());
      EXPECT_EQ(t.account().left_behind(), 0u);
      EXPECT_EQ(t.account().held(), t.bytes_of_all());
    }
  }
}

// ---- saved and loaded ---------------------------------------------------------------

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Saved findings-heavy sessions whose names run opposite to their activity
// (s1 the newest), loaded under an outputs budget that holds about half of
// their findings: each loads back to the same file text, charged, and the
// least recently active give up findings first, whatever their names.
TEST(KeptFindings, LoadedSessionsSaveTheSameAndGiveUpFindingsByActivity) {
  constexpr int kSessions = 4;
  constexpr std::size_t kItems = 6;
  const std::string quote(64 * 1024, 'f');
  testing::TempHome home;
  std::filesystem::create_directories(home.sessions());
  std::uint64_t findings_bytes = 0;
  for (int n = 1; n <= kSessions; ++n) {
    Session s = Session::create("s" + std::to_string(n), "task", "agent", "default");
    s.created_at = Timestamp::from_civil(2026, 1, 20 - n, 8, 0, 0, 0);
    for (std::size_t i = 0; i < kItems; ++i) {
      s.detections.push_back(finding(quote, static_cast<int>(i)));
      s.interventions.push_back(Json::object({{"action", quote + std::to_string(i)}, {"strategy", "nudge"}}));
    }
    findings_bytes += output_bytes(s);
    std::ofstream(home.sessions() / session_file_name(s.id), std::ios::binary) << session_file_text(s);
  }
  const SessionStore store(kKeptEventBudget, findings_bytes / 2);
  ASSERT_EQ(run_to_completion(load_sessions(store)), static_cast<std::uint64_t>(kSessions));
  std::uint64_t loaded_bytes = 0;
  for (int n = 1; n <= kSessions; ++n) {
    const std::string id = "s" + std::to_string(n);
    auto session = store.find(id)->read_blocking();
    loaded_bytes += output_bytes(*session);
    EXPECT_TRUE(session_file_text(*session) == file_bytes(home.sessions() / session_file_name(id))) << id;
  }
  EXPECT_EQ(store.kept_output_memory().held(), loaded_bytes);
  EXPECT_EQ(loaded_bytes, findings_bytes);

  run_to_completion(store.keep_events_within_budget());
  std::vector<std::size_t> kept;  // by activity, the oldest first
  for (int n = kSessions; n >= 1; --n) {
    auto session = store.find("s" + std::to_string(n))->read_blocking();
    kept.push_back(session->detections.size() + session->interventions.size());
  }
  ASSERT_LT(kept.front(), 2 * kItems) << "nothing was dropped";
  EXPECT_EQ(kept.back(), 2 * kItems);
  for (std::size_t i = 1; i < kept.size(); ++i) {
    if (kept[i] < 2 * kItems) EXPECT_EQ(kept[i - 1], 0u) << "s" << kSessions - i << " lost findings before an older one";
  }
}

}  // namespace
}  // namespace morva::server
