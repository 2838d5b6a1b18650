// Sessions come into being with the first event that names their id. Both
// event roads find or create theirs here.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "morva/model/json.h"
#include "morva/server/session/store.h"

namespace morva::server {

struct NewSessionRecipe {
  std::string_view default_task;  // when the payload has no "prompt" text
  std::string_view log_message;   // logged once, by the request that inserts it
};

// The preset of the session `id`, creating the session first when there is
// none: task from the payload's "prompt" (the empty text included), class and
// preset from the normalised agent class. A session that another request
// inserted meanwhile stays: a live session is never replaced, which would
// close its streams. The log names the agent class as received.
boost::asio::awaitable<std::string> find_or_create_session(const SessionStore& store, const std::string& id,
                                                           const Json& payload, const std::string& agent_class,
                                                           const NewSessionRecipe& recipe);

}  // namespace morva::server
