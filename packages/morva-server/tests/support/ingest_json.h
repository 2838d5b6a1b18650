// The ingest answers as JSON values, built from the same member descriptions
// as the text the server writes, and one batch element run through the batch
// road without an HTTP request around it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "ingest/answers.h"
#include "ingest/entries.h"
#include "ingest/hook_event.h"
#include "ingest/ingest_sources.h"
#include "morva/harness/registry.h"
#include "morva/model/agent_event.h"
#include "morva/model/json.h"
#include "session/store.h"

namespace morva::server::testing {

// The document of `PipelineSummary::append_json`.
Json pipeline_summary_json(const PipelineSummary& summary);

Json hook_answer_json(const HookEnvelope& envelope, const PipelineSummary& summary);
Json batch_answer_json(const BatchAnswer& answer);

// One converted element through the batch road of the pipeline with the given
// rules, then its bookkeeping. Returns the element's summary object.
boost::asio::awaitable<Json> process_batch_event(const SessionStore& store, const HookEnvelope& element,
                                                 const HarnessRegistry& rules, AgentEvent event,
                                                 const IngestSources& sources);

}  // namespace morva::server::testing
