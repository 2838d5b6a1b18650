#include "ingest/envelope.h"

#include "json_reads.h"

namespace morva::server {

namespace {

void read_common(const Json& body, HookEnvelope& out) {
  out.hook_name = text_or(body, "hookName", out.hook_name);
  out.session_id = text_or(body, "sessionId", out.session_id);
  out.agent_id = text_or(body, "agentId", out.agent_id);
  out.tool_name = text_or(body, "toolName", out.tool_name);
  if (const Json* payload = json_member(body, "payload")) out.payload = *payload;
  if (const Json* flags = json_member(body, "flags")) {
    out.starts_session = flag_of(*flags, "startsSession");
    out.stops_session = flag_of(*flags, "stopsSession");
  }
}

}  // namespace

HookEnvelope read_hook_envelope(const Json& body) {
  HookEnvelope out;
  read_common(body, out);
  out.agent_class = text_or(body, "agentClass", out.agent_class);
  out.timestamp_ms = count_or_zero(body, "timestamp");
  return out;
}

HookEnvelope read_batch_element(const Json& element) {
  HookEnvelope out;
  out.agent_id = "root";
  read_common(element, out);
  return out;
}

}  // namespace morva::server
