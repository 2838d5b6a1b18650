#include "ingest/session_entry.h"

#include <utility>

#include "ingest/agent_class.h"
#include "ingest/process_event.h"
#include "ingest/session_lists.h"
#include "json_reads.h"
#include "morva/server/logging.h"

namespace morva::server {

std::string SessionSeed::preset() const { return normalize_agent_class(agent_class); }

Session& find_or_create_locked(SessionMap& sessions, const std::string& id, const SessionSeed& seed) {
  auto it = sessions.find(id);
  if (it != sessions.end()) return it->second;
  const std::string canonical = seed.preset();
  std::string task = stored_text(text_of(seed.payload, "prompt").value_or(seed.recipe.default_task), kMaxTaskBytes);
  it = sessions.try_emplace(id, Session::create(id, std::move(task), canonical, canonical)).first;
  log_event(LogLevel::Info, kIngestLogTarget, seed.recipe.log_message,
            {{"session_id", id}, {"agent_class", seed.agent_class}});
  return it->second;
}

}  // namespace morva::server
