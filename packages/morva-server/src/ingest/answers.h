// The documents the two ingest routes answer with. Each is described once,
// by the list of its members (base/json_rows.h): the text form goes on the
// wire, the value form is for tests. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ingest/entries.h"
#include "ingest/envelope.h"
#include "morva/model/json.h"

namespace morva::server {

// {"hookName", "ingested": true, "pipeline", "sessionId", "status": "ok"} as
// compact text.
std::string hook_answer_text(const HookEnvelope& envelope, const PipelineSummary& summary);

// What a batch answer says.
struct BatchAnswer {
  std::string_view agent_class;
  std::uint64_t events_ingested = 0;
  std::uint64_t events_received = 0;
  // The ingested events' summaries as one compact JSON array, written as the
  // elements are done instead of held as values until the end.
  std::string_view pipeline = "[]";
};

// {"agentClass", "eventsIngested", "eventsReceived", "pipeline",
// "status": "ok"} as compact text.
std::string batch_answer_text(const BatchAnswer& answer);

// The same text around its pipeline (`answer.pipeline` is not read): what
// comes before the pipeline's array, and what follows it.
struct BatchAnswerFrame {
  std::string head;
  std::string tail;
};
BatchAnswerFrame batch_answer_frame(const BatchAnswer& answer);

}  // namespace morva::server
