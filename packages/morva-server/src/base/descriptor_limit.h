// The process's limit on open file descriptors, which bounds how many
// connections the server can hold beside its own files.
//
// Threads: any; the limit is process-wide, so the last writer wins.
#pragma once

#include <cstdint>
#include <optional>

namespace morva::server {

// The soft limit in force, or nullopt where the system has none to read
// (Windows) or it is unbounded.
std::optional<std::uint64_t> descriptor_limit();

// Raises the soft limit to the hard one (the most an unprivileged process may
// ask for), so the common default of 1,024 does not cap the server when the
// system allows more. A refusal leaves the limit as it was. Returns the soft
// limit then in force, as `descriptor_limit` does.
std::optional<std::uint64_t> raise_descriptor_limit();

}  // namespace morva::server
