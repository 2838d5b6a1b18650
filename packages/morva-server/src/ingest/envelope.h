// The hook envelope as the single-event route reads it, and a batch element
// as the batch route reads it: key by key, each with its default, so any JSON
// body is an envelope (a non-object one has no keys at all).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "morva/model/json.h"
#include "http/router.h"

namespace morva::server {

struct HookEnvelope {
  std::string hook_name = "unknown";
  std::string session_id = "unknown";
  std::string agent_id = "unknown";
  std::string agent_class = "default";
  std::string tool_name;
  std::uint64_t timestamp_ms = 0;  // 0: the time of conversion
  Json payload = Json::object();
  bool starts_session = false;
  bool stops_session = false;
};

// Reads a single-event body; its payload is moved out.
HookEnvelope read_hook_envelope(Json body);

// Reads one batch element: the agent id defaults to "root", and neither
// "timestamp" nor "agentClass" is read (the batch names the class once and
// its events carry the time of conversion).
HookEnvelope read_batch_element(Json element);

// The 400 refusal of an ingest body (an event, a batch element, a
// transcript) whose "sessionId" is longer than kMaxSessionIdBytes; nullopt
// for any other body.
std::optional<Rejection> session_id_refusal(const Json& body);

}  // namespace morva::server
