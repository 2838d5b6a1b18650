// The command line registered in the agent's settings for every hook event: a
// pure function of where it runs, so each platform's form is tested anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morva::server::hooks {

enum class HookPlatform { Posix, Windows };

// The two installed scripts.
enum class HookScript { Node, PowerShell };

// The platform this server was built for.
HookPlatform current_platform();

// The one script registered, so no event is stored twice: the Node.js script
// wherever Node.js runs it, PowerShell's only on Windows (where there is no
// `node`, or its script is missing). A command is never registered for a
// script that is not in place (`node_script`, `powershell_script`): the agent
// would fail that hook on every event. None when nothing fits.
std::optional<HookScript> hook_script(HookPlatform platform, bool node_found, bool node_script,
                                      bool powershell_script);

// The file name of `script` in the configuration folder.
std::string_view script_file_name(HookScript script);

// `script`'s command line. `folder` is the configuration folder (backslashes
// become "/"); the script path is quoted, in single quotes on POSIX shells (a
// "'" as '\'') and in double quotes on Windows, so blanks and shell syntax in
// a home folder stay part of the path.
std::string hook_command(HookPlatform platform, HookScript script, std::string_view folder, std::uint16_t port);

}  // namespace morva::server::hooks
