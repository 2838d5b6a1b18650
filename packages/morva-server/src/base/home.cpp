/*
 * Finds the home folder from the environment, USERPROFILE before HOME.
 */
#include "base/home.h"

#include <cstdlib>

#include "morva/model/unicode.h"

namespace morva::server {

std::optional<std::filesystem::path> home_dir() {
  // Order decides: a usable USERPROFILE wins even when HOME is set too.
  for (const char* name : {"USERPROFILE", "HOME"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0' && is_valid_utf8(value)) {
      return std::filesystem::path(value);
    }
  }
  return std::nullopt;
}

}  // namespace morva::server
