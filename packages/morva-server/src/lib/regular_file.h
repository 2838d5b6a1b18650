// Reading a file that must be a plain file: the session loader and the hook
// installer both read files that another program (or a user) may have
// replaced by a link, a FIFO or a device, and neither may wait on one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "morva/model/result.h"

namespace morva::server {

// Why a file was not read: `error` is the errno of a failed call (0 when the
// file was opened but refused), `reason` the text for a warning.
struct UnreadFile {
  int error = 0;
  std::string reason;
  bool too_large = false;  // a regular file beyond `max_bytes`
};

// The whole text of the regular file at `path`, of at most `max_bytes`. The
// last component is opened without following a link (a link is refused with
// ELOOP; callers that accept links resolve them first) and without blocking,
// so a FIFO or a device is refused, never waited on; the kind is judged on
// the opened file, so a swap after a check cannot slip one in.
Result<std::string, UnreadFile> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace morva::server
