// The command line registered in the agent's settings for every hook event: a
// pure function of where it runs, so each platform's form is tested anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morva::server::hooks {

enum class HookPlatform { Posix, Windows };

// The platform this server was built for.
HookPlatform current_platform();

// One command per event, so no event is stored twice: the Node.js script
// wherever Node.js runs it, PowerShell's only on Windows without `node`.
// `folder` is the configuration folder (backslashes become "/"); the script
// path is quoted, in single quotes on POSIX shells (a "'" as '\'') and in
// double quotes on Windows, so blanks and shell syntax in a home folder stay
// part of the path.
std::string hook_command(HookPlatform platform, bool node_found, std::string_view folder,
                         std::uint16_t port);

}  // namespace morva::server::hooks
