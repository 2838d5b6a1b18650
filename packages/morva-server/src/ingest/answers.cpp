#include "ingest/answers.h"
#include "ingest/answers_rows.h"

#include "base/json_rows.h"

namespace morva::server {

namespace {

// Room for the common hook answer at once (they run 500 to 1,000 bytes), kept
// below the sizes glibc serves from its slower large-chunk path.
constexpr std::size_t kHookAnswerReserve = 960;
// Room for a batch answer's members besides its pipeline and agent class.
constexpr std::size_t kBatchAnswerFrame = 128;

}  // namespace

using namespace answers_rows;  // NOLINT(google-build-using-namespace): this file's own rows

std::string hook_answer_text(const HookEnvelope& envelope, const PipelineSummary& summary) {
  std::string text;
  text.reserve(kHookAnswerReserve);
  {
    TextRow row(text);
    hook_answer_members(row, envelope, summary);
  }
  return text;
}

BatchAnswerFrame batch_answer_frame(const BatchAnswer& answer) {
  BatchAnswer empty = answer;
  empty.pipeline = "[]";
  std::string text = batch_answer_text(empty);
  // The last match is the member: a quote inside a text is escaped.
  constexpr std::string_view kMember = R"("pipeline":)";
  const std::size_t value = text.rfind(std::string(kMember) + "[]") + kMember.size();
  return {text.substr(0, value), text.substr(value + 2)};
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

}  // namespace morva::server
