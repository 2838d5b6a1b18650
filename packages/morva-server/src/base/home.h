// The user's home folder, as the session files and the agent hooks find it:
// one rule for both, so they never land in two different homes.
#pragma once

#include <filesystem>
#include <optional>

namespace morva::server {

// USERPROFILE when it is set to a non-empty, valid UTF-8 value, else HOME
// under the same condition; nullopt when neither is. An empty value counts as
// unset: it would otherwise put the files under the current folder.
std::optional<std::filesystem::path> home_dir();

}  // namespace morva::server
