// Session files: one pretty-printed JSON object per session in
// "<home>/.morva/sessions", written every 30 seconds by the autosave task and
// at shutdown, and read back at start-up.
//
// Guarantees: every write stays inside the sessions folder whatever the id;
// the folder is created 0700 and files 0600 (they hold prompts and tool
// arguments); each file is replaced atomically (temporary file, fsync,
// rename), so a process killed at any moment leaves every file either old or
// new; save passes of the whole process run one after another. A pass holds
// one session's read lock at a time, only while it renders that session's
// text (none for a session nothing wrote to since the last pass); every file
// is opened and written with no session lock held, so writers never wait for
// the disk, and before the next session is rendered, so a pass holds one
// session's text at a time whatever the store holds. Only a file whose text
// differs from what it holds is written: what it last
// received from this process, or what it held when it was loaded (so a start
// followed by a stop rewrites nothing). A file that cannot be written, and a
// file skipped when loading, is logged at warning level under
// kSessionFilesLogTarget.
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

// The file keeps only the newest kSavedEventLimit events (session/kept_events.h),
// so it stays bounded whatever the session holds in memory.
inline constexpr std::chrono::seconds kAutosaveInterval{30};

inline constexpr std::string_view kSessionFilesLogTarget = "morva_server::sessions";

// Byte budgets of the file's lists (see session/file_budget.h): the newest
// entries that fit are written, at most as many as the count caps allow.
struct FileListBudgets {
  std::uint64_t events;
  std::uint64_t observations;
  std::uint64_t findings;  // each of detections, strategy results and interventions
  std::uint64_t prompts;
};
inline constexpr FileListBudgets kFileListBudgets{
    .events = 96ull * 1024 * 1024,
    .observations = 64ull * 1024 * 1024,
    .findings = 8ull * 1024 * 1024,
    .prompts = 16ull * 1024 * 1024,
};

// A session file larger than this is skipped unread (and renamed aside, so a
// new session of its id does not replace it). The bound keeps a hostile (say
// sparse) file from taking the memory the whole start needs.
//
// The largest file the server writes stays under half of it. A text from a
// request body never takes more room in the file than in its body (2 MiB);
// a stored text cut to N bytes takes at most 6 N + 2 (every byte "\u00xx").
// Names cut to kMaxStoredNameBytes (256) thus take at most 1,538 bytes, and a
// line of a map or set 1,566 (indent, ": ", a 20-digit count, comma):
//   lists within kFileListBudgets: 96 + 64 + 3 * 8 + 16 MiB   = 200 MiB
//   id, and the health score's agent id (two body texts)     <=   4 MiB + 1 KiB
//   tool_counts, tool_errors: 2 * 1,000 names * 1,566        =   3.0 MiB
//   looped_tools, detection_categories: 2 * 1,000 * 1,566    =   3.0 MiB
//   hook_names: 200 * 1,566                                  =   0.3 MiB
//   context_pressure_history: 10,000 * 31 (a real, indent)   =   0.3 MiB
//   task 64 KiB * 6, stop reason 4 KiB * 6 + 300, model 1,538 <=  0.5 MiB
//   keys, counters, dates, status, preset                    <=   8 KiB
//   total                                                    <  211 MiB
// (the caps are in session/session_lists.h).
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
// lists keep their newest entries, as many as ingest keeps in memory and
// their byte budgets (kFileListBudgets) allow.
Json session_to_json(const Session& session);
// The file's pretty text: two-space indent, no final newline.
std::string session_file_text(const Session& session);
// For tests: the same under other list budgets.
std::string session_file_text(const Session& session, const FileListBudgets& budgets);
// Rebuilds a session from any JSON value; members missing or of the wrong type
// take their defaults, and list elements that do not read are skipped. Events
// come back oldest first.
Session session_from_json(const Json& document);

// A session a save pass could not write, and the reason (an operating system
// error text, or why its text could not be made).
struct UnsavedSession {
  std::string id;
  std::string reason;
};

// What one save pass left unsaved, in the order the pass met them; empty when
// every session's file holds its text.
struct SaveReport {
  std::vector<UnsavedSession> unsaved;
};

// One save pass into sessions_dir() (looked up anew): every session whose
// file's text would change, or whose file is missing, is written. Never
// throws: a folder or file that cannot be written is logged once per pass and
// skipped, and each session left unsaved is in the report (every session of
// the store when the folder cannot be made).
boost::asio::awaitable<SaveReport> save_sessions(SessionStore store);
// Sleeps `interval`, saves, forever; ends only when its coroutine is destroyed.
// One per server: passes run one after another, so a second loop only writes
// and logs every failure twice per interval.
boost::asio::awaitable<void> autosave_loop(SessionStore store,
                                           std::chrono::milliseconds interval = kAutosaveInterval);
// Loads every "*.json" file of sessions_dir() in name order; returns the
// number of files loaded. When several files hold one id, the one under the
// id's own name (the one saves write) wins, else the first in name order; the
// session remembers the others. Creates nothing; a file that is not a regular
// file (links included), is larger than kMaxSessionFileBytes or does not read
// is skipped with a warning. A file skipped for its size is renamed to
// "<name>.skipped" (or ".skipped.1", ".2", ... when taken), so the next save
// of a session with its id cannot replace it; the warning names both. `stop`, when given, is asked before each file:
// true ends the load there (Ctrl+C during start-up).
// A file loaded under its session's own name counts as saved with the text it
// held: a later pass writes it only when the server's text for the session
// differs (an older format, another member order, entries the reader
// dropped), so a stop right after a start rewrites nothing unchanged. Nor
// does a pass write a loaded session that no request changed once a memory
// budget dropped some of its items: its file holds those still. Loaded items
// are aged by when their session was last active (its start, end or newest
// event), so past a budget the sessions idle longest give up items first.
boost::asio::awaitable<std::uint64_t> load_sessions(SessionStore store,
                                                    std::function<bool()> stop = {});

// The names in sessions_dir() of every file that holds `session`: its own,
// then those it remembers from loading.
std::vector<std::string> session_file_names(const Session& session);

// Deletes the named files of sessions_dir(), of a session already removed
// from the store, waiting for no save pass: one that rendered the session
// before puts its file back only to delete it again (its staged file names
// the removed session). A file already gone is fine; any other failure is
// logged at warning level under kSessionFilesLogTarget with the file name.
// Call it with no session lock held.
void remove_session_files(const std::vector<std::string>& names);

}  // namespace morva::server
