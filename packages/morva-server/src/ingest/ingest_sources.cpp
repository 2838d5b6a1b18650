/*
 * Gives a lookup that reads the server's own environment through getenv and copies each value into
 * the answer.
 */
#include "ingest/ingest_sources.h"

#include <cstdlib>

namespace morva::server {

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace morva::server
