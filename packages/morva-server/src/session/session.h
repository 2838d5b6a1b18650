// One supervised agent session as the server holds it in memory.
//
// A Session is large and owns three channel ends, so it is built once by
// `Session::create`, moved into the SessionStore and never copied. It carries
// no lock of its own: it is read and changed only under the lock the store
// keeps beside it (shared access suffices for every channel operation, since
// the channels synchronise themselves).
//
// Changes need no mark for autosave: every write access to a session counts
// as a possible change, and a save pass then renders only those sessions and
// writes only the files whose text differs from what it last wrote (see
// session/files.h). An idle store costs a pass nothing. The one write access
// that is no change is the store's dropping of kept items past a memory
// budget (session/store.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "morva/model/agent_event.h"
#include "morva/model/harness_run_result.h"
#include "morva/model/health_score.h"
#include "morva/model/intervention.h"
#include "morva/model/json.h"
#include "morva/model/timestamp.h"
#include "base/channels/bounded.h"
#include "base/channels/watch.h"
#include "session/kept_events.h"
#include "session/kept_findings.h"
#include "session/kept_texts.h"
#include "session/live_events.h"
#include "session/observation_log.h"

namespace morva::server {

enum class SessionStatus : std::uint8_t { Pending, Running, Paused, Completed, Failed, Cancelled };

// "pending", "running", "paused", "completed", "failed", "cancelled".
std::string_view session_status_text(SessionStatus status);
Json session_status_to_json(SessionStatus status);
// The capitalised variant name: "Pending", "Running", ... "Cancelled".
std::string_view session_status_debug_name(SessionStatus status);
// The status a text names exactly; nullopt for any other text.
std::optional<SessionStatus> session_status_from_text(std::string_view text);

// Pause and resume requests waiting for a consumer.
inline constexpr std::size_t kSessionControlCapacity = 64;

// What a session loaded at start-up keeps of its file. Not part of any answer.
struct SessionFileOrigin {
  // Other files of the sessions folder that held this session's id (a copy
  // beside the real file, or the file it was loaded from when that does not
  // carry its own name). Deletion removes them with the session's own file.
  std::vector<std::string> other_file_names;
  // How far the file's counts of the lists went beyond the entries it held
  // (the whole count for a file that held none): later saves write these
  // plus the entries held, so a restart does not reset them.
  std::uint64_t detections = 0;
  std::uint64_t interventions = 0;
  std::uint64_t observations = 0;
};

struct Session {
  // Fresh record: status Pending, created_at now, every list, map, set and
  // counter empty, no optional value, three new channels whose receiving
  // sides are released at once (nothing in the system consumes control or
  // cancellation, so those two report Closed / fail on every send).
  static Session create(std::string id, std::string task, std::string agent_type,
                        std::string preset);
  // The same record over control and cancellation channels the caller made,
  // whose receiving sides it may keep.
  static Session create(std::string id, std::string task, std::string agent_type, std::string preset,
                        BoundedSender<InterventionAction> control_tx, WatchSender<bool> cancel_tx);

  Session(Session&&) noexcept = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  Session& operator=(Session&&) = delete;

  std::string id;
  std::string task;
  std::string agent_type;
  std::string preset;
  SessionStatus status = SessionStatus::Pending;
  Timestamp created_at;
  std::optional<Timestamp> completed_at;
  std::optional<HealthScore> health_score;
  std::optional<HarnessRunResult> result;
  KeptEvents events;  // oldest first, each with its hook name when stored
  LiveEventSender events_tx;
  BoundedSender<InterventionAction> control_tx;
  WatchSender<bool> cancel_tx;
  ObservationLog observations;
  KeptFindings detections;
  KeptFindings strategy_results;
  KeptFindings interventions;
  std::map<std::string, std::uint64_t> tool_counts;
  std::map<std::string, std::uint64_t> tool_errors;
  std::vector<double> context_pressure_history;
  std::uint64_t event_count = 0;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  std::uint64_t total_cache_read = 0;
  std::uint64_t total_cache_write = 0;
  std::uint64_t total_duration_ms = 0;
  std::uint64_t subagent_count = 0;
  std::uint64_t user_prompt_count = 0;
  std::optional<std::string> model_name;
  std::optional<std::string> stop_reason;
  KeptTexts prompt_history;
  std::set<std::string> looped_tools;
  std::set<std::string> detection_categories;
  SessionFileOrigin file_origin;

 private:
  Session(std::string id, std::string task, std::string agent_type, std::string preset,
          BoundedSender<InterventionAction> control_tx,
          WatchSender<bool> cancel_tx);
};

}  // namespace morva::server
