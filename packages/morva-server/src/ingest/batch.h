// Batch ingest: many hook events in one request, handled strictly one after
// another, each through the same pipeline as a single event with the batch
// differences (task "(batch)", hook names and signal maps stored, every
// strategy asked, leaner bookkeeping).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ingest/envelope.h"
#include "ingest/rule_set.h"
#include "morva/harness/registry.h"
#include "morva/model/agent_event.h"
#include "session/store.h"
#include "http/http_message.h"
#include "ingest/ingest_sources.h"
#include "http/router.h"

namespace morva::server {

// The most elements one batch may hold. Each element builds its own rule set
// and adds a summary to the answer; a 2 MiB body of "{}" elements would
// otherwise be about half a million of them in one request.
inline constexpr std::size_t kMaxBatchEvents = 10'000;

// The whole batch, answered with the batch answer (ingest/answers.h) whose
// pipeline is written as the elements are done. Refused before anything is
// stored: with 413 when "events" holds more than kMaxBatchEvents elements,
// with 400 when any element names a session id longer than
// kMaxSessionIdBytes.
boost::asio::awaitable<Reply<HttpResponse>> ingest_batch_json(SessionStore store, HarnessConfigHandle config,
                                                             IngestSourcesHandle sources, Json body);

boost::asio::awaitable<Reply<HttpResponse>> ingest_batch_json(SessionStore store, HarnessConfigHandle config,
                                                             IngestSourcesHandle sources, Json body,
                                                             RuleSetSource rule_sets);

}  // namespace morva::server
