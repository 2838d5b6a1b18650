#include "session/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "morva/model/event_list.h"
#include "morva/model/saturating.h"
#include "morva/model/result.h"
#include "morva/server/logging.h"
#include "session/session_lists.h"
#include "base/json_reads.h"
#include "base/regular_file.h"
#include "base/sha256.h"
#include "base/write_all.h"
#include "session/file_budget.h"

namespace morva::server {

namespace fs = std::filesystem;

namespace {

// Ids longer than this (in bytes) get a hashed name: the hex form would pass
// the file system's 255-byte name limit.
constexpr std::size_t kMaxHexNamedId = 120;
constexpr std::size_t kMaxPlainId = 128;

// Every value a session holds came through a reader bounded by kMaxJsonDepth
// (a request body), and the file wraps such a value in a few levels of its own
// (the document, "events", the event, its content). The loader must take back
// whatever the save wrote, so it allows twice the request bound.
constexpr std::size_t kSessionFileDepthLimit = 2 * kMaxJsonDepth;

// The lists a file holds beside "events", capped as ingest caps them in
// memory and newest kept, so a restart neither loses nor grows them. They add
// at most: 500 watcher outputs (the larger of the two observation caps), 100
// entries each of detections, strategy results and interventions, one hook
// name per saved event (200), and one category per detector and session
// rule. An entry is as long as the client texts it quotes (a batch output
// carries a tool's output, a finding a tool name); byte budgets bound them
// (kFileListBudgets). The sets and maps of names are bounded where
// ingest stores them (kMaxStoredNames).
constexpr std::size_t kSavedObservations = std::max(kKeptObservations, kKeptBatchObservations);
constexpr std::size_t kSavedFindings = kKeptFindings;

// One save pass at a time in the whole process: an autosave pass and the
// shutdown save would otherwise write the same temporary files and renames
// at once. Also held by the load, which records what the files it reads
// hold. A deletion takes no part in it: it waits for no pass.
FairRwLock& save_lock() {
  static FairRwLock lock;
  return lock;
}

struct ExclusiveHold {
  FairRwLock* lock;
  ~ExclusiveHold() {
    if (lock) lock->unlock();
  }
};

bool is_plain_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxPlainId) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

// ---- reading members -------------------------------------------------------
// A stored count is a non-negative integer literal below 2^64 (json_count),
// as in a request: the server writes no other, and a real or an out-of-range
// number is a changed file, not a count to round. A map entry that is no
// count is left out, which every reader takes as 0.

std::map<std::string, std::uint64_t> count_map(const Json& doc, const char* key) {
  std::map<std::string, std::uint64_t> out;
  const Json* v = json_member(doc, key);
  if (!v || !v->is_object()) return out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (auto n = json_count(it.value())) out.emplace(it.key(), *n);
  }
  return out;
}

// How far the "*_count" member `key` goes beyond the `held` entries read back
// beside it (0 when it does not): the entries only the count remembers.
std::uint64_t count_beyond(const Json& doc, const char* key, std::size_t held) {
  const std::uint64_t count = count_or_zero(doc, key);
  return count > held ? count - held : 0;
}

// The newest `cap` objects of the array `key`, oldest first. Ingest stores
// only objects in these lists, and the views read their members; any other
// element is skipped.
std::vector<Json> newest_objects(const Json& doc, const char* key, std::size_t cap) {
  std::vector<Json> out;
  const Json* v = json_member(doc, key);
  if (!v || !v->is_array()) return out;
  for (auto it = v->rbegin(); it != v->rend() && out.size() < cap; ++it) {
    if (it->is_object()) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::set<std::string> text_set(const Json& doc, const char* key) {
  std::set<std::string> out;
  for (std::string& text : text_list_of(doc, key)) out.insert(std::move(text));
  return out;
}

// The hook names of the events read back, oldest first. The file pairs them
// one to one with "events" (newest first); once an event or a name is
// missing or unreadable the pairs are lost, and no names are better than
// names on the wrong events (the views then derive each name from its event).
std::vector<std::string> paired_hook_names(const Json& doc, const Json& events) {
  std::vector<std::string> names;
  const Json* v = json_member(doc, "hook_names");
  if (!v || !v->is_array() || v->size() != events.size()) return names;
  for (auto it = v->rbegin(); it != v->rend(); ++it) {
    if (!it->is_string()) return {};
    names.push_back(it->get<std::string>());
  }
  return names;
}

// ---- writing ---------------------------------------------------------------

// The newest `cap` entries of `list`, oldest first.
template <class List>
Json newest_entries(const List& list, std::size_t cap) {
  Json out = Json::array();
  const std::size_t skip = list.size() > cap ? list.size() - cap : 0;
  for (auto it = list.begin() + static_cast<std::ptrdiff_t>(skip); it != list.end(); ++it) out.push_back(*it);
  return out;
}

// The names of the entries of `saved_events` ("events", newest first), in its
// order. Names are written only when every kept event has one (as the hook
// trace reads them) and no event was left out of the file, so each name
// stands beside its event; otherwise no name is written.
// `every_event_rendered`: none of the newest events was left out for want of
// a JSON form (the byte budget may still have cut the list short at its end).
Json hook_names_json(const Session& s, const Json& saved_events, bool every_event_rendered) {
  Json out = Json::array();
  if (!s.events.every_event_named() || !every_event_rendered) return out;
  for (std::size_t k = 1; k <= saved_events.size(); ++k) out.push_back(*s.events.hook_name(s.events.size() - k));
  return out;
}

// The newest entries of `list` that fit both caps, oldest first.
template <class List>
Json newest_entries_within(const List& list, std::size_t cap, std::uint64_t budget) {
  Json out = newest_entries(list, cap);
  keep_within(out, budget, kFileEntryDepth, /*from_front=*/false);
  return out;
}

Json optional_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json count_map_json(const std::map<std::string, std::uint64_t>& counts) {
  Json out = Json::object();
  for (const auto& [name, n] : counts) out[name] = n;
  return out;
}

// One session's file, rendered under its read lock and written after it.
struct RenderedFile {
  std::string id;
  fs::path target;
  std::string text;
};

// The SHA-256 of the text each file holds, by file path, as far as this
// process knows: what a pass last wrote into it, or what the loader read from
// it. A pass writes a file only when its text differs. Read and changed only
// under the exclusive save lock.
std::unordered_map<std::string, std::string>& written_digests() {
  static std::unordered_map<std::string, std::string> digests;
  return digests;
}

// The files deletions removed since the last pass, whose digests the next
// pass forgets: a deletion takes no save lock (it waits for no pass), and a
// session created under the same id later is new to every pass.
struct ForgottenFiles {
  std::mutex mutex;  // guards paths alone
  std::vector<std::string> paths;
};

ForgottenFiles& forgotten_files() {
  static ForgottenFiles files;
  return files;
}

// Under the save lock.
void forget_removed_digests() {
  std::vector<std::string> paths;
  {
    ForgottenFiles& forgotten = forgotten_files();
    std::lock_guard lock(forgotten.mutex);
    paths.swap(forgotten.paths);
  }
  for (const std::string& path : paths) written_digests().erase(path);
}

std::string os_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Every entry of the folder, in the directory's own order; none when it
// cannot be read (an entry that fails midway ends the list there).
std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  return entries;
}

// Temporary names start with a dot and have no ".json" extension, so the
// loader never takes one up, and are unique per process and pass.
fs::path temp_path(const fs::path& dir) {
  static std::atomic<std::uint64_t> counter{0};
  return dir / (".save-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp");
}

// Temporaries of passes that were killed midway. Those of a live process
// (another server on the same home folder) are left alone.
void remove_stale_temporaries(const fs::path& dir) {
  static constexpr std::string_view kPrefix = ".save-";
  for (const fs::path& path : entries_of(dir)) {
    const std::string name = path.filename().string();
    if (!name.starts_with(kPrefix) || !name.ends_with(".tmp")) continue;
    const std::size_t end_of_pid = name.find('-', kPrefix.size());
    const std::string digits = name.substr(kPrefix.size(), end_of_pid - kPrefix.size());
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    if (pid == ::getpid()) continue;
    if (::kill(pid, 0) != 0 && errno == ESRCH) ::unlink(path.c_str());
  }
}

// The folder ready for writing; the reason (logged) when it cannot be made.
std::optional<std::string> ensure_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  // Created private: the files hold prompts and tool arguments.
  int error = ::mkdir(dir.c_str(), 0700) == 0 ? 0 : errno;
  if (error == 0 || error == EEXIST) {
    if (fs::is_directory(dir, ec)) return std::nullopt;
    // Something else holds the name: "File exists" would not say what.
    error = ENOTDIR;
  }
  std::string reason = os_error_text(error);
  log_event(LogLevel::Warning, kSessionFilesLogTarget, "Cannot create the sessions folder",
            {{"path", dir.string()}, {"error", reason}});
  return reason;
}

// The names of the files now in the folder: a file deleted behind the
// server's back is written again even when its session did not change.
std::unordered_set<std::string> names_in(const fs::path& dir) {
  std::unordered_set<std::string> names;
  for (const fs::path& path : entries_of(dir)) names.insert(path.filename().string());
  return names;
}

// Whether one of `present` holds `session`: its own file or one it was loaded from.
bool has_file(const Session& session, const std::unordered_set<std::string>& present) {
  if (present.contains(session_file_name(session.id))) return true;
  return std::ranges::any_of(session.file_origin.other_file_names,
                             [&present](const std::string& name) { return present.contains(name); });
}

// The one log line of each session a pass leaves unsaved, beside its entry in
// the report.
void report_unsaved(SaveReport& report, std::string id, std::string reason) {
  log_event(LogLevel::Warning, kSessionFilesLogTarget, "Cannot save session",
            {{"session_id", id}, {"error", reason}});
  report.unsaved.push_back({std::move(id), std::move(reason)});
}

// Under the session's read lock: its text. Nothing is opened or written
// here, so a slow disk never holds the lock.
std::optional<RenderedFile> render_session(const Session& session, const fs::path& dir, SaveReport& report) {
  try {
    return RenderedFile{session.id, dir / session_file_name(session.id), session_file_text(session)};
  } catch (const std::exception& error) {
    report_unsaved(report, session.id, error.what());
    return std::nullopt;
  }
}

// A file of a pass written to its temporary, waiting to be renamed over its
// target once its bytes are on disk.
struct StagedFile {
  std::string id;
  fs::path temp;
  fs::path target;
  std::string digest;
  SessionHandle session;  // deleted meanwhile: its file goes again once renamed
};

// Temporaries made durable by one flush of their filesystem before any of
// them is renamed. An fsync per file cost about 1 ms each, four fifths of the
// shutdown save of 20,000 small sessions (25 s against 5.6 s without them),
// and the save of 100,000 took minutes. What a batch holds is names, not texts.
constexpr std::size_t kFilesPerFlush = 1024;

// Writes `text` to the new file `temp`; the operating system's error text on
// failure, with nothing left behind.
std::optional<std::string> write_temporary(const std::string& text, const fs::path& temp) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return os_error_text(errno);
  bool ok = write_all(fd, text);
  int error = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok) return std::nullopt;
  ::unlink(temp.c_str());
  return os_error_text(error);
}

// 0, or the error of making `path`'s bytes durable on their own.
int fsync_path(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  const int error = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// Makes every staged temporary durable (one flush of the folder's
// filesystem; each file's own fsync where that fails), then renames each
// over its target: a kill at any point leaves every target old or new. A
// file that fails is reported with its session's id and never taken for
// written, so the next pass tries again.
void commit_staged(std::vector<StagedFile>& staged, const fs::path& dir, SaveReport& report) {
  if (staged.empty()) return;
  bool flushed = false;
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    flushed = ::syncfs(dfd) == 0;
    ::close(dfd);
  }
  auto& written = written_digests();
  for (StagedFile& file : staged) {
    int error = flushed ? 0 : fsync_path(file.temp);
    if (error == 0 && ::rename(file.temp.c_str(), file.target.c_str()) != 0) error = errno;
    if (error != 0) {
      ::unlink(file.temp.c_str());
      written.erase(file.target.string());
      report_unsaved(report, std::move(file.id), os_error_text(error));
      continue;
    }
    written[file.target.string()] = std::move(file.digest);
    // Deleted after it was rendered: its deletion may have unlinked the file
    // before the rename put it back.
    if (file.session && file.session->removed()) {
      written.erase(file.target.string());
      ::unlink(file.target.c_str());
    }
  }
  staged.clear();
}

// With the session's lock let go: writes the rendered file's temporary when
// its text differs from what the file holds (or the file is gone), to be
// committed with its batch; a failure is logged once and reported, with the
// session's id. True when it tried to write.
bool stage_rendered(const RenderedFile& file, const SessionHandle& session, const fs::path& dir,
                    const std::unordered_set<std::string>& present, std::vector<StagedFile>& staged,
                    SaveReport& report) {
  auto& written = written_digests();
  const std::string key = file.target.string();
  std::string digest = sha256_hex(file.text);
  const auto last = written.find(key);
  if (last != written.end() && last->second == digest && present.contains(file.target.filename().string())) {
    return false;
  }
  fs::path temp = temp_path(dir);
  if (auto error = write_temporary(file.text, temp)) {
    // Never taken for written: the next pass tries again.
    written.erase(key);
    report_unsaved(report, file.id, std::move(*error));
    return true;
  }
  staged.push_back({file.id, std::move(temp), file.target, std::move(digest), session});
  return true;
}

// The renames themselves reach the disk with the folder.
void sync_folder(const fs::path& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// ---- reading ----------------------------------------------------------------

// The loadable files of the folder in name order (the directory's own order
// is arbitrary, and with two files of one id the first one wins).
std::vector<fs::path> loadable_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (fs::path& path : entries_of(dir)) {
    // Exactly "json": "X.JSON" is not taken, and ".json" has no extension.
    // What kind of file it is, is checked when it is opened.
    if (path.extension() == ".json") out.push_back(std::move(path));
  }
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  return out;
}

// Names tried for a file set aside: "<name>.skipped", then ".skipped.1" on.
constexpr int kSetAsideNames = 1000;

// The new name of a file set aside, or the error that kept it in place.
struct SetAside {
  std::string name;  // empty when not renamed
  std::string error;
};

// Renames a file skipped for its size out of the loader's way, to the first
// free name: left in place, the next save of a session with its id (the
// agent's next event makes one) would replace it.
SetAside set_aside(const fs::path& path) {
  const std::string base = path.filename().string() + ".skipped";
  for (int n = 0; n < kSetAsideNames; ++n) {
    std::string name = n == 0 ? base : base + "." + std::to_string(n);
    const fs::path target = path.parent_path() / name;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) continue;
    if (::rename(path.c_str(), target.c_str()) != 0) return {"", os_error_text(errno)};
    return {std::move(name), ""};
  }
  return {"", "no free name"};
}

// One file's session, or nullopt after logging why it was skipped; `digest`
// receives the SHA-256 of the text read.
std::optional<Session> load_file(const fs::path& path, std::string& digest) {
  auto text = read_regular_file(path, kMaxSessionFileBytes);
  std::string reason;
  if (text) {
    digest = sha256_hex(*text);
    auto doc = parse_json(*text, kSessionFileDepthLimit);  // also refuses text that is not UTF-8
    if (!doc) {
      reason = "not a JSON document in UTF-8";
    } else if (Session session = session_from_json(*doc); session.id.size() <= kMaxSessionIdBytes) {
      return session;
    } else {
      // No request could name it to delete it; the file stays as it is.
      reason = "session id longer than " + std::to_string(kMaxSessionIdBytes) + " bytes";
    }
  } else {
    UnreadFile unread = std::move(text).take_error();
    if (unread.too_large) {
      const SetAside aside = set_aside(path);
      log_event(LogLevel::Warning, kSessionFilesLogTarget, "Skipped session file",
                {{"file", path.filename().string()},
                 {"reason", unread.reason},
                 aside.name.empty() ? LogField{"rename_error", aside.error} : LogField{"renamed_to", aside.name}});
      return std::nullopt;
    }
    reason = std::move(unread.reason);
  }
  log_event(LogLevel::Warning, kSessionFilesLogTarget, "Skipped session file",
            {{"file", path.filename().string()}, {"reason", reason}});
  return std::nullopt;
}

// When a loaded session was last active: the latest of its start, its end
// and its newest kept event.
Timestamp last_active(const Session& session) {
  Timestamp last = session.created_at;
  if (session.completed_at) last = std::max(last, *session.completed_at);
  if (!session.events.empty()) last = std::max(last, session.events.back().timestamp());
  return last;
}

struct LoadedSessions {
  std::map<std::string, Session> sessions;
  std::uint64_t files = 0;
  // The digest of each file loaded under its session's own name (the one a
  // save writes), by file name.
  std::map<std::string, std::string> own_file_digests;
};

// One session per id. A stray copy (a backup beside the real file) must not
// win over the file the server writes, or its stale data would overwrite the
// fresh file at the next save; every other file of the id is remembered, so
// deleting the session removes it too and it cannot come back.
// `stop`, when given, is asked before each file.
LoadedSessions read_session_files(const fs::path& dir, const std::function<bool()>& stop) {
  LoadedSessions out;
  std::map<std::string, bool> own_name_loaded;
  for (const auto& path : loadable_files(dir)) {
    if (stop && stop()) break;
    std::string digest;
    auto session = load_file(path, digest);
    if (!session) continue;
    ++out.files;
    const std::string file = path.filename().string();
    const bool own_name = file == session_file_name(session->id);
    // Only one file can have the id's own name, and it is always the one kept.
    if (own_name) out.own_file_digests.emplace(file, std::move(digest));
    auto found = out.sessions.find(session->id);
    if (found == out.sessions.end()) {
      if (!own_name) session->file_origin.other_file_names.push_back(file);
      own_name_loaded[session->id] = own_name;
      std::string id = session->id;
      out.sessions.emplace(std::move(id), std::move(*session));
      continue;
    }
    Session& kept = found->second;
    if (own_name && !own_name_loaded[kept.id]) {
      session->file_origin.other_file_names = std::move(kept.file_origin.other_file_names);
      own_name_loaded[kept.id] = true;
      std::string id = kept.id;
      out.sessions.erase(found);
      out.sessions.emplace(std::move(id), std::move(*session));
    } else {
      kept.file_origin.other_file_names.push_back(file);
    }
  }
  return out;
}

}  // namespace

fs::path sessions_dir() { return home_dir().value_or(fs::path(".")) / ".morva" / "sessions"; }

std::string session_file_name(std::string_view id) {
  if (is_plain_id(id)) return std::string(id) + ".json";
  if (id.size() > kMaxHexNamedId) return "~h" + sha256_hex(id) + ".json";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "~";
  for (unsigned char c : id) {
    name.push_back(kHex[c >> 4]);
    name.push_back(kHex[c & 0xf]);
  }
  return name + ".json";
}

namespace {

Json session_to_json(const Session& s, const FileListBudgets& budgets) {
  Json pressure = Json::array();
  for (double r : s.context_pressure_history) {
    pressure.push_back(std::isfinite(r) ? Json(r) : Json(nullptr));
  }
  Json events = recent_events_to_json(s.events, kSavedEventLimit);
  const bool every_event_rendered = events.size() == std::min(s.events.size(), kSavedEventLimit);
  keep_within(events, budgets.events, kFileEntryDepth, /*from_front=*/true);
  Json hook_names = hook_names_json(s, events, every_event_rendered);
  Json doc = Json::object();
  doc["agent_type"] = s.agent_type;
  doc["completed_at"] = s.completed_at ? Json(date_time_text(*s.completed_at)) : Json(nullptr);
  doc["context_pressure_history"] = std::move(pressure);
  doc["created_at"] = date_time_text(s.created_at);
  doc["detection_categories"] = s.detection_categories;
  doc["detections"] = newest_entries_within(s.detections, kSavedFindings, budgets.findings);
  doc["detections_count"] = saturating_add(s.file_origin.detections, s.detections.size());
  doc["event_count"] = s.event_count;
  doc["events"] = std::move(events);
  doc["health_score"] = s.health_score ? s.health_score->to_json() : Json(nullptr);
  doc["hook_names"] = std::move(hook_names);
  doc["id"] = s.id;
  doc["interventions"] = newest_entries_within(s.interventions, kSavedFindings, budgets.findings);
  doc["interventions_count"] = saturating_add(s.file_origin.interventions, s.interventions.size());
  doc["looped_tools"] = s.looped_tools;
  doc["model_name"] = optional_json(s.model_name);
  doc["observations"] = newest_entries_within(s.observations.items(), kSavedObservations, budgets.observations);
  doc["observations_count"] = saturating_add(s.file_origin.observations, s.observations.size());
  doc["preset"] = s.preset;
  doc["prompt_history"] = newest_entries_within(s.prompt_history, s.prompt_history.size(), budgets.prompts);
  doc["status"] = session_status_to_json(s.status);
  doc["stop_reason"] = optional_json(s.stop_reason);
  doc["strategy_results"] = newest_entries_within(s.strategy_results, kSavedFindings, budgets.findings);
  doc["subagent_count"] = s.subagent_count;
  doc["task"] = s.task;
  doc["tool_counts"] = count_map_json(s.tool_counts);
  doc["tool_errors"] = count_map_json(s.tool_errors);
  doc["total_cache_read"] = s.total_cache_read;
  doc["total_cache_write"] = s.total_cache_write;
  doc["total_duration_ms"] = s.total_duration_ms;
  doc["total_input_tokens"] = s.total_input_tokens;
  doc["total_output_tokens"] = s.total_output_tokens;
  doc["user_prompt_count"] = s.user_prompt_count;
  return doc;
}

}  // namespace

Json session_to_json(const Session& session) { return session_to_json(session, kFileListBudgets); }

std::string session_file_text(const Session& session) { return session_file_text(session, kFileListBudgets); }

std::string session_file_text(const Session& session, const FileListBudgets& budgets) {
  return to_json_pretty(session_to_json(session, budgets));
}

Session session_from_json(const Json& doc) {
  Session s = Session::create(text_or(doc, "id", ""), text_or(doc, "task", ""),
                              text_or(doc, "agent_type", "solo"), text_or(doc, "preset", "solo"));
  // What the file holds is restored; only the run result, which nothing
  // sets, starts empty. A member missing from an older file leaves its field
  // as a new session has it.
  if (auto t = time_of(doc, "created_at")) s.created_at = *t;
  s.completed_at = time_of(doc, "completed_at");
  if (auto status = text_of(doc, "status")) {
    s.status = session_status_from_text(*status).value_or(SessionStatus::Pending);
  }
  s.event_count = count_or_zero(doc, "event_count");
  s.total_input_tokens = count_or_zero(doc, "total_input_tokens");
  s.total_output_tokens = count_or_zero(doc, "total_output_tokens");
  s.total_cache_read = count_or_zero(doc, "total_cache_read");
  s.total_cache_write = count_or_zero(doc, "total_cache_write");
  s.subagent_count = count_or_zero(doc, "subagent_count");
  s.user_prompt_count = count_or_zero(doc, "user_prompt_count");
  s.total_duration_ms = count_or_zero(doc, "total_duration_ms");
  s.model_name = owned_text_of(doc, "model_name");
  s.stop_reason = owned_text_of(doc, "stop_reason");
  if (const Json* v = json_member(doc, "events"); v && v->is_array()) {
    std::vector<std::string> names = paired_hook_names(doc, *v);
    // The file lists the newest event first; memory keeps the oldest first.
    std::vector<AgentEvent> read;
    read.reserve(v->size());
    for (auto it = v->rbegin(); it != v->rend(); ++it) {
      auto event = AgentEvent::from_json(*it);
      if (event) read.push_back(std::move(event).value());
    }
    // A name only pairs while every event of the file was read.
    if (read.size() != v->size()) names.clear();
    for (std::size_t i = 0; i < read.size(); ++i) {
      s.events.push_back(std::move(read[i]), names.empty() ? std::nullopt : std::optional(std::move(names[i])));
    }
  }
  s.observations.assign(newest_objects(doc, "observations", kSavedObservations));
  s.detections = newest_objects(doc, "detections", kSavedFindings);
  s.strategy_results = newest_objects(doc, "strategy_results", kSavedFindings);
  s.interventions = newest_objects(doc, "interventions", kSavedFindings);
  // The counts may exceed the entries held (a file from before the lists
  // were saved holds none); the rest stays the base that later saves add to.
  s.file_origin.detections = count_beyond(doc, "detections_count", s.detections.size());
  s.file_origin.interventions = count_beyond(doc, "interventions_count", s.interventions.size());
  s.file_origin.observations = count_beyond(doc, "observations_count", s.observations.size());
  s.looped_tools = text_set(doc, "looped_tools");
  s.detection_categories = text_set(doc, "detection_categories");
  if (const Json* v = json_member(doc, "prompt_history"); v && v->is_array()) {
    s.prompt_history = string_list_from_json(*v);
  }
  if (const Json* v = json_member(doc, "health_score"); v && v->is_object()) {
    auto score = HealthScore::from_json(*v);
    if (score) s.health_score = std::move(score).value();
  }
  s.tool_counts = count_map(doc, "tool_counts");
  s.tool_errors = count_map(doc, "tool_errors");
  if (const Json* v = json_member(doc, "context_pressure_history"); v && v->is_array()) {
    for (const Json& r : *v) {
      // null stands for a reading that was not finite when saved.
      if (r.is_number()) {
        s.context_pressure_history.push_back(r.get<double>());
      } else if (r.is_null()) {
        s.context_pressure_history.push_back(std::numeric_limits<double>::quiet_NaN());
      }
    }
  }
  return s;
}

boost::asio::awaitable<SaveReport> save_sessions(SessionStore store) {
  co_await save_lock().async_lock();
  ExclusiveHold hold{&save_lock()};
  SaveReport report;
  const fs::path dir = sessions_dir();
  const std::vector<SessionHandle> listed = store.list();
  if (auto error = ensure_dir(dir)) {
    // Logged once for the folder, not once per session of the store.
    report.unsaved.reserve(listed.size());
    for (const SessionHandle& stored : listed) report.unsaved.push_back({stored->id(), *error});
    co_return report;
  }
  remove_stale_temporaries(dir);
  forget_removed_digests();
  const auto present = names_in(dir);
  const auto& written = written_digests();
  // A session rendered by an earlier pass into this folder, with no write
  // access since, is rendered again only when its file is missing or was
  // never written. Writes made while this pass renders count for the next.
  SessionStore::SeenChanges& seen = store.saved_changes()[dir.string()];
  SessionStore::SeenChanges now;
  std::vector<StagedFile> staged;
  bool wrote = false;
  for (const SessionHandle& stored : listed) {
    const std::string name = session_file_name(stored->id());
    const auto last = seen.find(stored->id());
    if (last != seen.end() && last->second == std::pair{stored->serial(), stored->change_count()} &&
        present.contains(name) && written.contains((dir / name).string())) {
      now.insert(*last);
      continue;
    }
    // One session's read lock at a time: each file shows its session at one
    // instant, and no writer waits for the whole pass. One text at a time:
    // it is written before the next is rendered, so a pass holds one
    // session's text, not every changed one's.
    std::optional<RenderedFile> rendered;
    {
      auto session = co_await stored->read();
      if (stored->removed()) continue;
      now[stored->id()] = {stored->serial(), stored->change_count()};
      // Loaded, changed by no request, but a memory budget dropped some of
      // its items: its file holds all it has and more, and stays as it is.
      if (stored->trimmed() && stored->change_count() == 0 && has_file(*session, present)) continue;
      rendered = render_session(*session, dir, report);
    }
    if (rendered && stage_rendered(*rendered, stored, dir, present, staged, report)) wrote = true;
    if (staged.size() >= kFilesPerFlush) commit_staged(staged, dir, report);
  }
  commit_staged(staged, dir, report);
  seen = std::move(now);
  if (wrote) sync_folder(dir);
  co_return report;
}

boost::asio::awaitable<void> autosave_loop(SessionStore store, std::chrono::milliseconds interval) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_await save_sessions(store);
  }
}

boost::asio::awaitable<std::uint64_t> load_sessions(SessionStore store, std::function<bool()> stop) {
  // Held from the first read to the last digest, so no pass writes a file
  // between the loader reading it and its digest being taken for what it holds.
  co_await save_lock().async_lock();
  ExclusiveHold hold{&save_lock()};
  const fs::path dir = sessions_dir();
  LoadedSessions loaded = read_session_files(dir, stop);
  auto& written = written_digests();
  for (auto& [file, digest] : loaded.own_file_digests) written[(dir / file).string()] = std::move(digest);
  // Past a memory budget the oldest kept items go first: those of the
  // sessions active longest ago, whatever their files' names.
  std::vector<Session*> by_activity;
  by_activity.reserve(loaded.sessions.size());
  for (auto& [id, session] : loaded.sessions) by_activity.push_back(&session);
  std::stable_sort(by_activity.begin(), by_activity.end(),
                   [](const Session* a, const Session* b) { return last_active(*a) < last_active(*b); });
  for (Session* session : by_activity) {
    session->events.renew_serials();
    session->observations.renew_serials();
    session->prompt_history.renew_serials();
    for (KeptFindings* findings : {&session->detections, &session->strategy_results, &session->interventions}) {
      findings->renew_serials();
    }
  }
  for (auto& [id, session] : loaded.sessions) store.put(std::move(session));
  co_return loaded.files;
}

std::vector<std::string> session_file_names(const Session& session) {
  std::vector<std::string> names{session_file_name(session.id)};
  for (const auto& other : session.file_origin.other_file_names) {
    if (other != names.front()) names.push_back(other);
  }
  return names;
}

void remove_session_files(const std::vector<std::string>& names) {
  const fs::path dir = sessions_dir();
  for (const auto& name : names) {
    const fs::path target = dir / name;
    {
      ForgottenFiles& forgotten = forgotten_files();
      std::lock_guard lock(forgotten.mutex);
      forgotten.paths.push_back(target.string());
    }
    if (::unlink(target.c_str()) == 0 || errno == ENOENT) continue;
    log_event(LogLevel::Warning, kSessionFilesLogTarget, "Could not remove session file",
              {{"file", name}, {"error", os_error_text(errno)}});
  }
}

}  // namespace morva::server
