// The two roads into ingest: one event per request from the hook scripts, and
// the elements of a batch from other clients. They share the event pipeline
// and the bookkeeping; every point where they part is a field of IngestRoad,
// and the two descriptions below are the whole of their differences, read
// where the road is chosen (`process_event.cpp`, `batch.cpp`). Pure constant
// data.
#pragma once

#include <cstddef>

#include "session/session_lists.h"

namespace morva::server {

// How a finding picks among the strategies that answer it (strategies are
// offered highest priority first).
enum class AnswerChoice {
  // The first strategy that answers stands; the rest are not asked.
  FirstThatAnswers,
  // Every strategy is asked; the highest priority wins, the earliest among
  // equals.
  HighestPriority,
};

// The form of the strategy and intervention entries of a detector finding
// (`entries.h`).
enum class AnswerEntryForm {
  Plain,         // strategy_entry, intervention_entry
  WithPriority,  // batch_strategy_entry, batch_intervention_entry
};

struct IngestRoad {
  // Each stored event keeps its hook name: a batch element's name is all the
  // hook trace has of it; a single event's follows from its kind.
  bool keeps_hook_names;
  // Watcher outputs a session keeps: batch events add a signal map each.
  std::size_t observation_cap;
  // A detector signal map (signal_map.h) follows each event's watcher outputs,
  // so detectors on batch-fed sessions read the event's named inputs too.
  bool adds_signal_observation;
  // Single events ask no more strategies than it takes to answer; a batch
  // asks them all to keep the answer of highest priority.
  AnswerChoice answer_choice;
  // A batch entry says which priority won, and why, since it chose among many.
  AnswerEntryForm answer_entry_form;
  // Finding categories and looped tools kept, so the session rules report a
  // condition once; batch-fed sessions hear it on every pass until a single
  // event records it.
  bool records_finding_names;
  // A stop records a reason, a default model and a token estimate; a batch
  // element's stop changes status and end time only.
  bool stop_records_details;
  // A failure records the payload's error as the stop reason; a batch
  // element's failure changes status and end time only.
  bool failure_records_reason;
  // The envelope's tool name counts before the payload's: the hook scripts
  // send it beside the payload; a batch element's goes to conversion only.
  bool envelope_tool_name_first;

  static const IngestRoad Single;
  static const IngestRoad Batch;
};

// One event per request from the hook scripts.
inline constexpr IngestRoad IngestRoad::Single{
    .keeps_hook_names = false,
    .observation_cap = kKeptObservations,
    .adds_signal_observation = false,
    .answer_choice = AnswerChoice::FirstThatAnswers,
    .answer_entry_form = AnswerEntryForm::Plain,
    .records_finding_names = true,
    .stop_records_details = true,
    .failure_records_reason = true,
    .envelope_tool_name_first = true,
};

// The elements of a batch.
inline constexpr IngestRoad IngestRoad::Batch{
    .keeps_hook_names = true,
    .observation_cap = kKeptBatchObservations,
    .adds_signal_observation = true,
    .answer_choice = AnswerChoice::HighestPriority,
    .answer_entry_form = AnswerEntryForm::WithPriority,
    .records_finding_names = false,
    .stop_records_details = false,
    .failure_records_reason = false,
    .envelope_tool_name_first = false,
};

}  // namespace morva::server
