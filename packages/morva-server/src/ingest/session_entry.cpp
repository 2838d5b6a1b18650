/*
 * Answers the session stored under an id, or inserts one built from a seed when none exists. The
 * insert goes through the store's find_or_insert, whose `made` flag lets only the inserting call
 * write the creation log.
 */
#include "ingest/session_entry.h"

#include <utility>

#include "ingest/agent_class.h"
#include "ingest/process_event.h"
#include "base/json_reads.h"
#include "session/session_lists.h"
#include "morva/server/logging.h"

namespace morva::server {

std::string SessionSeed::preset() const { return normalize_agent_class(agent_class); }

SessionHandle find_or_create_session(const SessionStore& store, const std::string& id, const SessionSeed& seed) {
  if (SessionHandle found = store.find(id)) return found;
  auto [session, made] = store.find_or_insert(id, [&] {
    const std::string canonical = seed.preset();
    // Whichever task text is picked, stored_text bounds it to kMaxTaskBytes before the session
    // keeps it.
    std::string task = stored_text(text_of(seed.payload, "prompt").value_or(seed.recipe.default_task), kMaxTaskBytes);
    // The normalised class serves as both the session's class and its preset.
    return Session::create(id, std::move(task), canonical, canonical);
  });
  // Logged after the map's lock is given back.
  if (made) {
    log_event(LogLevel::Info, kIngestLogTarget, seed.recipe.log_message,
              {{"session_id", id}, {"agent_class", seed.agent_class}});
  }
  return session;
}

}  // namespace morva::server
