// The home folder the hook installer writes into.
#pragma once

#include <filesystem>
#include <optional>

namespace morva::server::hooks {

// USERPROFILE, else HOME, each only when set, not empty and valid UTF-8;
// nullopt when neither is. There is no fallback to the working folder: the
// settings found there would be a project's, not the user's.
std::optional<std::filesystem::path> agent_home();

}  // namespace morva::server::hooks
