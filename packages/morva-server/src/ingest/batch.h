// Batch ingest: many hook events in one request, handled strictly one after
// another, each through the same pipeline as a single event with the batch
// differences (task "(batch)", hook names and signal maps stored, every
// strategy asked, leaner bookkeeping).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ingest/batch_answer_spill.h"
#include "ingest/batch_runs.h"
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

// The whole batch, answered with the batch answer (ingest/answers.h) once
// its last element is applied: the answer never goes before the batch is
// done, and the batch never waits for its client. An answer past
// `held_bytes` is kept in a file until its client takes it
// (ingest/batch_answer_spill.h). Refused before anything is stored: with 413
// when "events" holds more than kMaxBatchEvents elements, with 400 when any
// element names a session id longer than kMaxSessionIdBytes, with 503 when
// the server stops before the batch's turn (`runs`, a record of its own when
// null). A batch whose client left before its turn (`client_left`, when
// given, says so) is not begun. Once begun, it runs to its last element in a
// coroutine of its own, whatever becomes of this request.
boost::asio::awaitable<Reply<HttpResponse>> ingest_batch_json(SessionStore store, HarnessConfigHandle config,
                                                             IngestSourcesHandle sources, Json body);

boost::asio::awaitable<Reply<HttpResponse>> ingest_batch_json(SessionStore store, HarnessConfigHandle config,
                                                             IngestSourcesHandle sources, Json body,
                                                             RuleSetSource rule_sets,
                                                             std::size_t held_bytes = kBatchAnswerHeldBytes,
                                                             std::shared_ptr<BatchRuns> runs = nullptr,
                                                             std::function<bool()> client_left = {});

}  // namespace morva::server
