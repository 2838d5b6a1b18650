/*
 * Handles one transcript report: reads "sessionId", runs record inside the store's live write for
 * that session, trims kept events if the store is over budget, and answers with the id whatever
 * happened.
 */
#include "ingest/transcript.h"

#include <string>

#include "ingest/process_event.h"
#include "session/session_lists.h"
#include "ingest/usage.h"
#include "base/json_reads.h"
#include "morva/model/event_list.h"
#include "morva/server/logging.h"

namespace morva::server {

boost::asio::awaitable<Json> ingest_transcript_json(SessionStore store, IngestSourcesHandle sources, Json body) {
  const std::string session_id = text_or(body, "sessionId", "");
  log_event(LogLevel::Info, kIngestLogTarget, "Received transcript data", {{"session_id", session_id}});

  auto record = [&](Session& session) {
    events::TokenUsage usage;
    usage.input = count_or_zero(body, "totalInputTokens");
    usage.output = count_or_zero(body, "totalOutputTokens");
    usage.cache_read = count_or_zero(body, "totalCacheRead");
    usage.cache_write = count_or_zero(body, "totalCacheWrite");
    // A report with zero input and zero output changes nothing, so cache counts sent alone are
    // dropped.
    if (usage.input != 0 || usage.output != 0) {
      const Json* models = json_member(body, "models");
      std::vector<std::string> reported = models && models->is_array() ? string_list_from_json(*models)
                                                                        : std::vector<std::string>{};
      // The model is the first string in "models", else "unknown"; "unknown" never becomes the
      // session's model name.
      usage.model = reported.empty() ? "unknown" : std::move(reported.front());
      if (!session.model_name && usage.model != "unknown") session.model_name = stored_name(usage.model);
      add_saturating(session.total_input_tokens, usage.input);
      add_saturating(session.total_output_tokens, usage.output);
      add_saturating(session.total_cache_read, usage.cache_read);
      add_saturating(session.total_cache_write, usage.cache_write);
      usage.agent_id = session.id;
      usage.timestamp = sources->now();
      AgentEvent event(std::move(usage));
      // The event is sent live before store_event, because store_event takes the event by move.
      send_live(session, event);
      store_event(session, std::move(event), "Transcript");
    }
  };
  co_await store.write_live(session_id, record);
  // What it stored pays past the budget as a hook event's does.
  if (store.kept_over_budget()) co_await store.keep_events_within_budget();

  Json answer = Json::object();
  answer["sessionId"] = session_id;
  answer["status"] = "ok";
  answer["synced"] = true;
  co_return answer;
}

}  // namespace morva::server
