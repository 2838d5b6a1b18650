// Byte budgets of the lists a session file holds. Their entries (events,
// watcher outputs, findings, prompts) are as large as the request bodies they
// came from, and the file's indentation grows a deeply nested value far
// beyond its body; a list therefore keeps, beside its count cap, only as many
// of its newest entries as fit its budget. Memory keeps them all. Pure
// functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "morva/model/json.h"

namespace morva::server {

// The indent level of a list entry in the file: the document, the list, the entry.
inline constexpr std::size_t kFileEntryDepth = 2;

// An upper bound of the bytes `value` takes in pretty text when it starts a
// line at indent level `depth` (what to_json_pretty writes, with every line
// after the first indented `depth` levels further). Exact but for reals,
// counted at their longest text.
std::uint64_t pretty_size_bound(const Json& value, std::size_t depth);

// Keeps the longest run of entries of the array `list`, from its front
// (`from_front`) or its back, whose pretty text as entries at `depth` takes at
// most `budget` bytes; the rest are dropped.
void keep_within(Json& list, std::uint64_t budget, std::size_t depth, bool from_front);

}  // namespace morva::server
