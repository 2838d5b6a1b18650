/*
 * Turns a parsed JSON body into a HookEnvelope. Each member that both routes read falls back to
 * the value already in the envelope, so a caller can set a default before read_common runs. Only
 * the single-event route then adds the agent class and the time stamp.
 */
#include "ingest/envelope.h"

#include <utility>

#include "base/json_reads.h"
#include "session/session_lists.h"

namespace morva::server {

namespace {

constexpr const char* kSessionIdKey = "sessionId";

void read_common(Json& body, HookEnvelope& out) {
  // Each text_or keeps the current value when the key is absent or not text.
  out.hook_name = text_or(body, "hookName", out.hook_name);
  out.session_id = text_or(body, kSessionIdKey, out.session_id);
  out.agent_id = text_or(body, "agentId", out.agent_id);
  out.tool_name = text_or(body, "toolName", out.tool_name);
  if (body.is_object()) {
    // Taken, not copied: the payload is most of the body.
    if (auto payload = body.find("payload"); payload != body.end()) out.payload = std::move(*payload);
  }
  if (const Json* flags = json_member(body, "flags")) {
    out.starts_session = flag_of(*flags, "startsSession");
    out.stops_session = flag_of(*flags, "stopsSession");
  }
}

}  // namespace

HookEnvelope read_hook_envelope(Json body) {
  HookEnvelope out;
  read_common(body, out);
  out.agent_class = text_or(body, "agentClass", out.agent_class);
  out.timestamp_ms = count_or_zero(body, "timestamp");
  return out;
}

HookEnvelope read_batch_element(Json element) {
  HookEnvelope out;
  // Set before read_common, so an "agentId" present in the element still replaces it.
  out.agent_id = "root";
  read_common(element, out);
  return out;
}

std::optional<Rejection> session_id_refusal(const Json& body) {
  const std::optional<std::string_view> id = text_of(body, kSessionIdKey);
  // A body with no text id passes, and the limit is inclusive: an id of exactly kMaxSessionIdBytes
  // bytes is accepted.
  if (!id || id->size() <= kMaxSessionIdBytes) return std::nullopt;
  return reject(400, "session id is longer than " + std::to_string(kMaxSessionIdBytes) + " bytes");
}

}  // namespace morva::server
