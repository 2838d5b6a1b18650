// What the ingest routes take from outside the request: the current time and
// the process environment (for a finished session's default model). The
// server uses the wall clock and the real environment; tests hand in their
// own, so nothing in a test waits for time to pass or sets variables while a
// server reads them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morva/model/timestamp.h"

namespace morva::server {

using NowSource = std::function<Timestamp()>;
// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The server process's own environment (getenv).
EnvLookup process_environment();

struct IngestSources {
  NowSource now = &Timestamp::now;
  EnvLookup env = process_environment();
};

using IngestSourcesHandle = std::shared_ptr<const IngestSources>;

}  // namespace morva::server
