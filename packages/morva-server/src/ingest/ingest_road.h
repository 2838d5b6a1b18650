// The two roads into ingest. They share the event pipeline and the
// bookkeeping, and differ only where a hook script's request and an element of
// a batch are treated apart. Pure constant data.
#pragma once

namespace morva::server {

enum class IngestRoad {
  // One event per request from the hook scripts: a finding takes the first
  // strategy that answers; stops record a reason, a default model and a token
  // estimate; the tool name falls back from the envelope to the payload.
  Single,
  // The elements of a batch: a finding asks every strategy and keeps the
  // highest priority; a stop or failure changes only status and end time; the
  // tool name comes from the payload alone.
  Batch,
};

}  // namespace morva::server
