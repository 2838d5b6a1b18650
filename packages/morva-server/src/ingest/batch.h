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

#include "http/answer_budget.h"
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

// The most of its answer a batch holds built. Each element's summary quotes
// its pass's findings and a pass re-reads every kept reference, so one 2 MiB
// batch can answer with hundreds of megabytes (bench/findings_quotes.py);
// an answer that grows past this goes out as the batch runs instead, the
// batch waiting while its client takes (ingest/batch_answer_stream.h).
// Ordinary batches answer far below it, whole and with their length.
inline constexpr std::size_t kBatchAnswerHeldBytes = 4 * 1024 * 1024;

// The whole batch, answered with the batch answer (ingest/answers.h) whose
// pipeline is written as the elements are done; past `held_bytes` of it the
// answer streams while the rest of the batch runs. Refused before anything
// is stored: with 413 when "events" holds more than kMaxBatchEvents
// elements, with 400 when any element names a session id longer than
// kMaxSessionIdBytes. Once begun, a batch runs to its last element in a
// coroutine of its own, counted in `runs` (a record of its own when null),
// whatever becomes of this request or its answer. A streamed answer makes
// room in `answers` (the server's answer budget) while its client does not
// take it (ingest/batch_answer_stream.h).
boost::asio::awaitable<Reply<HttpResponse>> ingest_batch_json(SessionStore store, HarnessConfigHandle config,
                                                             IngestSourcesHandle sources, Json body);

boost::asio::awaitable<Reply<HttpResponse>> ingest_batch_json(SessionStore store, HarnessConfigHandle config,
                                                             IngestSourcesHandle sources, Json body,
                                                             RuleSetSource rule_sets,
                                                             std::size_t held_bytes = kBatchAnswerHeldBytes,
                                                             std::shared_ptr<BatchRuns> runs = nullptr,
                                                             std::shared_ptr<AnswerBudget> answers = nullptr);

}  // namespace morva::server
