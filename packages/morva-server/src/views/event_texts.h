// The text of a kept event as the answers that repeat the held events write
// it (the audit trail, its replay).
//
// A large event is written by many readers at once (every client of one
// trail stalls on the same few events), and a reader that does not take holds
// the frame it stalled on: a copy each, 80 readers of a trail of 1.9 MB
// commands held 160 MB between them and the live account ended readers that
// were taking to make room. A large event's text is therefore rendered once
// and shared while any answer holds it: those readers hold one copy between
// them, which the live account counts once (it counts pieces by pointer).
// Nothing is kept once the last holder lets go, so the kept events cost what
// they did.
//
// Threads: any; a lookup takes one of a few locks of its own, with no other
// held inside it.
#pragma once

#include <cstddef>
#include <string>

#include "http/answer_body.h"
#include "session/kept_events.h"

namespace morva::server {

// An event estimated to hold at least this much when stored
// (KeptEvents::bytes) is written as a frame of its own, its text shared: a
// smaller one is packed with its neighbours into a reader's own frame
// (kAnswerFrameBytes), which bounds what a reader holds of small events.
inline constexpr std::size_t kSharedEventTextBytes = kAnswerFrameBytes;

// Appends the compact JSON of `event` to `out`: `{}` for an event that has
// no JSON form, as the built lists show it.
void append_event_json(std::string& out, const AgentEvent& event);

// The compact JSON of `entry`'s event (as append_event_json writes it), the
// same text for every caller while anyone holds it; `stored_bytes`, what the
// entry was estimated to hold when stored (KeptEvents::bytes), sizes the
// room it is written into.
SharedText shared_event_text(const KeptEventRef& entry, std::size_t stored_bytes);

}  // namespace morva::server
