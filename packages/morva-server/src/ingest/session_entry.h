// Sessions come into being with the first event that names their id. Both
// event roads find or create theirs here.
#pragma once

#include <string>
#include <string_view>

#include "morva/model/json.h"
#include "session/store.h"

namespace morva::server {

struct NewSessionRecipe {
  std::string_view default_task;  // when the payload has no "prompt" text
  std::string_view log_message;   // logged once, by the request that inserts it
};

// What a missing session is made from: task from the payload's "prompt" (the
// empty text included) else the recipe's, class and preset from the
// normalised agent class. The log names the class as received.
struct SessionSeed {
  const Json& payload;
  const std::string& agent_class;
  NewSessionRecipe recipe;

  // The preset of a session made from this seed.
  std::string preset() const;
};

// The session `id`, made from `seed`, inserted and logged when missing; of
// many requests that find it missing at once, exactly one inserts and logs.
// A present session is never replaced (that would close its live streams).
SessionHandle find_or_create_session(const SessionStore& store, const std::string& id, const SessionSeed& seed);

}  // namespace morva::server
