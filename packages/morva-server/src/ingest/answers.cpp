#include "ingest/answers.h"

#include "base/json_rows.h"

namespace morva::server {

namespace {

// Room for the common hook answer at once (they run 500 to 1,000 bytes), kept
// below the sizes glibc serves from its slower large-chunk path.
constexpr std::size_t kHookAnswerReserve = 960;
// Room for a batch answer's members besides its pipeline and agent class.
constexpr std::size_t kBatchAnswerFrame = 128;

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

}  // namespace

std::string hook_answer_text(const HookEnvelope& envelope, const PipelineSummary& summary) {
  std::string text;
  text.reserve(kHookAnswerReserve);
  {
    TextRow row(text);
    hook_answer_members(row, envelope, summary);
  }
  return text;
}

std::string batch_answer_text(const BatchAnswer& answer) {
  std::string text;
  text.reserve(kBatchAnswerFrame + answer.agent_class.size() + answer.pipeline.size());
  {
    TextRow row(text);
    batch_answer_members(row, answer);
  }
  return text;
}

namespace testing {

Json hook_answer_json(const HookEnvelope& envelope, const PipelineSummary& summary) {
  Json answer = Json::object();
  JsonRow row(answer);
  hook_answer_members(row, envelope, summary);
  return answer;
}

Json batch_answer_json(const BatchAnswer& answer) {
  Json document = Json::object();
  JsonRow row(document);
  batch_answer_members(row, answer);
  return document;
}

}  // namespace testing

}  // namespace morva::server
