#include "ingest/session_entry.h"

#include <utility>

#include "ingest/agent_class.h"
#include "ingest/process_event.h"
#include "json_reads.h"
#include "morva/server/logging.h"

namespace morva::server {

boost::asio::awaitable<std::string> find_or_create_session(const SessionStore& store, const std::string& id,
                                                           const Json& payload, const std::string& agent_class,
                                                           const NewSessionRecipe& recipe) {
  {
    auto sessions = co_await store.read();
    auto it = sessions->find(id);
    if (it != sessions->end()) co_return it->second.preset;
  }
  const std::string canonical = normalize_agent_class(agent_class);
  std::string task(text_of(payload, "prompt").value_or(recipe.default_task));
  Session session = Session::create(id, std::move(task), canonical, canonical);
  auto sessions = co_await store.write();
  auto [it, inserted] = sessions->try_emplace(id, std::move(session));
  if (inserted) {
    log_event(LogLevel::Info, kIngestLogTarget, recipe.log_message, {{"session_id", id}, {"agent_class", agent_class}});
  }
  co_return it->second.preset;
}

}  // namespace morva::server
