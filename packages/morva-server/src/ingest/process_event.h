// Single-event ingest: one hook envelope from the installed hook scripts
// becomes a stored, watched, checked and scored event of its session, which
// is created on first sight. Keeps no state of its own.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "ingest/rule_set.h"
#include "morva/model/json.h"
#include "ingest/harness_config.h"
#include "session/store.h"
#include "ingest/ingest_sources.h"

namespace morva::server {

// The log target of every ingest route.
inline constexpr std::string_view kIngestLogTarget = "morva_server::routes::ingest";

// Finds or creates the session, then runs the event's pipeline and the
// per-hook bookkeeping. Answers the hook answer's text (ingest/answers.h)
// for every body; never fails.
boost::asio::awaitable<std::string> process_ingest_event(SessionStore store, HarnessConfigHandle config,
                                                         IngestSourcesHandle sources, Json body);
boost::asio::awaitable<std::string> process_ingest_event(SessionStore store, HarnessConfigHandle config,
                                                         IngestSourcesHandle sources, Json body,
                                                         RuleSetSource rule_sets);

}  // namespace morva::server
