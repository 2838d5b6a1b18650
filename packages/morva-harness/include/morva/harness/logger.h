// The one way every package finds the logger for a log target: the logger
// registered under that name when there is one (tests register capturing
// loggers this way), else one of that name writing to the default logger's
// sinks at its level, as they are at this moment, so a default logger
// installed later is still honoured.
//
// Threads: callable from any thread.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace morva {

// Null only when the process has neither such a logger nor a default one.
std::shared_ptr<spdlog::logger> logger_for(std::string_view target);

}  // namespace morva
