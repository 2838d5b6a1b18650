// The members of the ingest answers, described once for any row writer
// (base/json_rows.h): answers.cpp writes them as text; the tests build the
// same documents as JSON values to compare the text with.
#pragma once

#include "ingest/answers.h"

namespace morva::server::answers_rows {

// Members in key byte order (see base/json_rows.h).
template <class Row>
void hook_answer_members(Row& row, const HookEnvelope& envelope, const PipelineSummary& summary) {
  row.text("hookName", envelope.hook_name);
  row.flag("ingested", true);
  row.object("pipeline", [&summary](auto& pipeline) { summary.write_members(pipeline); });
  row.text("sessionId", envelope.session_id);
  row.text("status", "ok");
}

template <class Row>
void batch_answer_members(Row& row, const BatchAnswer& answer) {
  row.text("agentClass", answer.agent_class);
  row.number("eventsIngested", answer.events_ingested);
  row.number("eventsReceived", answer.events_received);
  row.json_text("pipeline", answer.pipeline);
  row.text("status", "ok");
}

}  // namespace morva::server::answers_rows
