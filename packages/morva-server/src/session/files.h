// Session files: one pretty-printed JSON object per session in
// "<home>/.morva/sessions", written every 30 seconds by each autosave task and
// once at shutdown, and read back at start-up.
//
// Guarantees: every write stays inside the sessions folder whatever the id;
// the folder is created 0700 and files 0600 (they hold prompts and tool
// arguments); each file is replaced atomically (temporary file, fsync,
// rename), so a process killed at any moment leaves every file either old or
// new; save passes of the whole process run one after another. A pass holds
// the store's read lock only while it renders the texts (none when nothing
// wrote to the store since the last pass); every file is opened and written
// after the store is free again, so writers never wait for the disk, and only
// a file whose text differs from what it last received is written. A file that cannot be written, and a file skipped when loading, is
// logged at warning level under kSessionFilesLogTarget.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morva/model/json.h"
#include "base/home.h"
#include "session/session.h"
#include "session/store.h"

namespace morva::server {

// The file keeps only the newest events, so it stays bounded whatever the
// session holds in memory.
inline constexpr std::size_t kSavedEventLimit = 200;
inline constexpr std::chrono::seconds kAutosaveInterval{30};

inline constexpr std::string_view kSessionFilesLogTarget = "morva_server::sessions";

// A session file larger than this is skipped unread. The server writes
// less: at most 200 events, each from a request body of at most 2 MiB, the
// capped finding and watcher lists (see files.cpp; their entries quote client
// texts) and a few members of its own. The bound keeps a hostile (say
// sparse) file from taking the memory the whole start needs.
inline constexpr std::uint64_t kMaxSessionFileBytes = 512ull * 1024 * 1024;

// <home_dir() or "."> / ".morva" / "sessions".
std::filesystem::path sessions_dir();

// "<id>.json" for ids of 1 to 128 characters from [A-Za-z0-9_-]; "~" and the
// lower-case hex of the id's UTF-8 bytes, then ".json", for other ids up to
// 120 bytes; "~h" and the SHA-256 hex of the id, then ".json", beyond that
// (the real id is always the file's "id" member). Never holds a separator.
std::string session_file_name(std::string_view id);

// The session file's object; "events" holds the newest kSavedEventLimit
// events, newest first, and "hook_names" their hook names in the same order
// (empty when the session holds no name for some of them). The watcher
// outputs, finding lists and the sets the session rules consult are written
// too, so a restart neither forgets nor reports again what the server found;
// lists keep their newest entries, as many as ingest keeps in memory.
Json session_to_json(const Session& session);
// The file's pretty text: two-space indent, no final newline.
std::string session_file_text(const Session& session);
// Rebuilds a session from any JSON value; members missing or of the wrong type
// take their defaults, and list elements that do not read are skipped. Events
// come back oldest first.
Session session_from_json(const Json& document);

// One save pass into sessions_dir() (looked up anew): every session whose
// file's text would change, or whose file is missing, is written. Never
// fails: a folder or file that cannot be written is logged and skipped.
boost::asio::awaitable<void> save_sessions(SessionStore store);
// Sleeps `interval`, saves, forever; ends only when its coroutine is destroyed.
boost::asio::awaitable<void> autosave_loop(SessionStore store,
                                           std::chrono::milliseconds interval = kAutosaveInterval);
// Loads every "*.json" file of sessions_dir() in name order; returns the
// number of files loaded. When several files hold one id, the one under the
// id's own name (the one saves write) wins, else the first in name order; the
// session remembers the others. Creates nothing; a file that is not a regular
// file (links included), is larger than kMaxSessionFileBytes or does not read
// is skipped with a warning. `stop`, when given, is asked before each file:
// true ends the load there (Ctrl+C during start-up).
boost::asio::awaitable<std::uint64_t> load_sessions(SessionStore store,
                                                    std::function<bool()> stop = {});

// Keeps every save pass out while held. Deletion takes it before the store's
// write lock (the order of every pass) and keeps it until the files are gone,
// so a pass that rendered the session earlier cannot write it back, and a
// session created under the same id just after is saved only afterwards.
class SavePassExclusion {
 public:
  SavePassExclusion(SavePassExclusion&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  SavePassExclusion(const SavePassExclusion&) = delete;
  SavePassExclusion& operator=(const SavePassExclusion&) = delete;
  SavePassExclusion& operator=(SavePassExclusion&&) = delete;
  ~SavePassExclusion();

 private:
  friend boost::asio::awaitable<SavePassExclusion> exclude_save_passes();
  SavePassExclusion() = default;
  bool held_ = true;
};

boost::asio::awaitable<SavePassExclusion> exclude_save_passes();

// The names in sessions_dir() of every file that holds `session`: its own,
// then those it remembers from loading.
std::vector<std::string> session_file_names(const Session& session);

// Deletes the named files of sessions_dir(). A file already gone is fine;
// any other failure is logged at warning level under kSessionFilesLogTarget
// with the file name. Call it with the store's lock released.
void remove_session_files(const SavePassExclusion& held, const std::vector<std::string>& names);

}  // namespace morva::server
