// Helpers shared by the in-process live-stream tests: numbered events, an
// event that cannot be written, and a store with sessions to publish on.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "morva/model/agent_event.h"
#include "session/store.h"

namespace morva::server::testing {

// An output_delta whose text is `number`, at a fixed time.
inline AgentEvent numbered(std::uint64_t number) {
  return events::OutputDelta{"agent", std::to_string(number), Timestamp::from_civil(2024, 5, 1, 12, 0, 0, 500'000'000)};
}

// Structured content holding a string has no JSON form.
inline AgentEvent unwritable() {
  return events::MessageSent{"agent", {"b"}, MessageContent{content::Structured{Json("text")}},
                             Timestamp::from_civil(2024, 5, 1, 12, 0, 0)};
}

class StoreWithSessions {
 public:
  void create(const std::string& id) {
    store.put(Session::create(id, "task", "solo", "solo"));
  }
  void replace(const std::string& id) { create(id); }
  void erase(const std::string& id) { store.remove(id); }
  // Publishes events numbered first .. last on session `id`.
  void publish(const std::string& id, std::uint64_t first, std::uint64_t last) {
    auto session = store.find(id)->read_blocking();
    for (std::uint64_t n = first; n <= last; ++n) session->events_tx.send(numbered(n));
  }
  void publish(const std::string& id, const AgentEvent& event) {
    store.find(id)->read_blocking()->events_tx.send(event);
  }

  SessionStore store;
};

}  // namespace morva::server::testing
