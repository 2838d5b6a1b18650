// File writes of the hook installer. Everything it creates is private to the
// user (folders 0700, files 0600, whatever the umask): the hook log and the
// settings hold prompts, tool arguments and API settings.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace morva::server::hooks {

// Creates `dir` and its missing parents with mode 0700; folders that exist
// keep their mode. An error when `dir` is not a folder afterwards.
std::error_code create_private_directories(const std::filesystem::path& dir);

// The file a path names once symbolic links are followed (at most 40, like
// the kernel); the path itself when it is no link. A link whose target does
// not exist yet gives that target.
std::filesystem::path follow_symlinks(const std::filesystem::path& path);

// Replaces the file at `target` atomically: a temporary file beside it, its
// bytes flushed to disk, then renamed over `target`; readers see the old
// bytes or the new ones, never a mix. The file gets `mode` exactly.
std::error_code replace_file(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

}  // namespace morva::server::hooks
