#include "morva/server/session/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "morva/model/event_list.h"
#include "morva/model/numeric.h"
#include "morva/model/unicode.h"
#include "lib/write_all.h"
#include "morva/server/logging.h"
#include "session/sha256.h"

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

// One save pass at a time in the whole process: two autosave tasks and the
// shutdown save would otherwise write the same temporary files and renames
// at once. Also held by deletion (SavePassExclusion).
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

const Json* member(const Json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

std::string text_or(const Json& doc, const char* key, std::string fallback) {
  const Json* v = member(doc, key);
  return v && v->is_string() ? v->get<std::string>() : std::move(fallback);
}

std::optional<std::string> optional_text(const Json& doc, const char* key) {
  const Json* v = member(doc, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// A non-negative integer that fits 64 bits; nullopt for anything else
// (negative, fractional, too large, not a number).
std::optional<std::uint64_t> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

std::uint64_t count_or_zero(const Json& doc, const char* key) {
  const Json* v = member(doc, key);
  return v ? as_u64(*v).value_or(0) : 0;
}

std::optional<Timestamp> optional_time(const Json& doc, const char* key) {
  const Json* v = member(doc, key);
  if (!v || !v->is_string()) return std::nullopt;
  auto parsed = parse_rfc3339(v->get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::map<std::string, std::uint64_t> count_map(const Json& doc, const char* key) {
  std::map<std::string, std::uint64_t> out;
  const Json* v = member(doc, key);
  if (!v || !v->is_object()) return out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (auto n = as_u64(it.value())) out.emplace(it.key(), *n);
  }
  return out;
}

// ---- writing ---------------------------------------------------------------

Json optional_json(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json count_map_json(const std::map<std::string, std::uint64_t>& counts) {
  Json out = Json::object();
  for (const auto& [name, n] : counts) out[name] = n;
  return out;
}

// A temporary file waiting to replace its target.
struct PendingFile {
  fs::path temp;
  fs::path target;
  int fd = -1;
};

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
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix) || !name.ends_with(".tmp")) continue;
    const std::size_t end_of_pid = name.find('-', kPrefix.size());
    const std::string digits = name.substr(kPrefix.size(), end_of_pid - kPrefix.size());
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    if (pid == ::getpid()) continue;
    if (::kill(pid, 0) != 0 && errno == ESRCH) ::unlink(it->path().c_str());
  }
}

void ensure_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  // Created private: the files hold prompts and tool arguments.
  ::mkdir(dir.c_str(), 0700);
}

// First phase, under the store's read lock: render each session and write it
// to a new temporary file. Nothing on disk is replaced yet.
std::vector<PendingFile> write_temporaries(const SessionMap& sessions, const fs::path& dir) {
  std::vector<PendingFile> pending;
  pending.reserve(sessions.size());
  for (const auto& [id, session] : sessions) {
    std::string text;
    try {
      text = session_file_text(session);
    } catch (const std::exception&) {
      continue;
    }
    PendingFile file{temp_path(dir), dir / session_file_name(session.id), -1};
    file.fd = ::open(file.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file.fd < 0) continue;
    if (!write_all(file.fd, text)) {
      ::close(file.fd);
      ::unlink(file.temp.c_str());
      continue;
    }
    pending.push_back(std::move(file));
  }
  return pending;
}

// Second phase, with the store free again: make each temporary durable, then
// rename it over its target. A kill at any point leaves the target either
// untouched or complete.
void commit_temporaries(std::vector<PendingFile>& pending, const fs::path& dir) {
  for (auto& file : pending) {
    bool ok = ::fsync(file.fd) == 0;
    ok = ::close(file.fd) == 0 && ok;
    if (!ok || ::rename(file.temp.c_str(), file.target.c_str()) != 0) {
      ::unlink(file.temp.c_str());
    }
  }
  // The renames themselves reach the disk with the folder.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::optional<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The loadable files of the folder in name order (the directory's own order
// is arbitrary, and with two files of one id the first one wins).
std::vector<fs::path> loadable_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    // Exactly "json": "X.JSON" is not taken, and ".json" has no extension.
    if (path.extension() != ".json") continue;
    std::error_code type_ec;
    if (!fs::is_regular_file(path, type_ec)) continue;
    out.push_back(path);
  }
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  return out;
}

std::optional<Session> load_file(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  auto doc = parse_json(*text, kSessionFileDepthLimit);  // also refuses text that is not UTF-8
  if (!doc) return std::nullopt;
  return session_from_json(*doc);
}

struct LoadedSessions {
  std::map<std::string, Session> sessions;
  std::uint64_t files = 0;
};

// One session per id. A stray copy (a backup beside the real file) must not
// win over the file the server writes, or its stale data would overwrite the
// fresh file at the next save; every other file of the id is remembered, so
// deleting the session removes it too and it cannot come back.
LoadedSessions read_session_files() {
  LoadedSessions out;
  std::map<std::string, bool> own_name_loaded;
  for (const auto& path : loadable_files(sessions_dir())) {
    auto session = load_file(path);
    if (!session) continue;
    ++out.files;
    const std::string file = path.filename().string();
    const bool own_name = file == session_file_name(session->id);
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

std::optional<fs::path> home_dir() {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    const char* value = std::getenv(name);
    if (value && is_valid_utf8(value)) return fs::path(value);
  }
  return std::nullopt;
}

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

Json session_to_json(const Session& s) {
  Json pressure = Json::array();
  for (double r : s.context_pressure_history) {
    pressure.push_back(std::isfinite(r) ? Json(r) : Json(nullptr));
  }
  Json doc = Json::object();
  doc["agent_type"] = s.agent_type;
  doc["completed_at"] = s.completed_at ? Json(date_time_text(*s.completed_at)) : Json(nullptr);
  doc["context_pressure_history"] = std::move(pressure);
  doc["created_at"] = date_time_text(s.created_at);
  doc["detections_count"] = saturating_add(s.file_origin.detections, s.detections.size());
  doc["event_count"] = s.event_count;
  doc["events"] = recent_events_to_json(s.events, kSavedEventLimit);
  doc["health_score"] = s.health_score ? s.health_score->to_json() : Json(nullptr);
  doc["id"] = s.id;
  doc["interventions_count"] = saturating_add(s.file_origin.interventions, s.interventions.size());
  doc["model_name"] = optional_json(s.model_name);
  doc["observations_count"] = saturating_add(s.file_origin.observations, s.observations.size());
  doc["preset"] = s.preset;
  doc["prompt_history"] = s.prompt_history;
  doc["status"] = session_status_to_json(s.status);
  doc["stop_reason"] = optional_json(s.stop_reason);
  doc["subagent_count"] = s.subagent_count;
  doc["task"] = s.task;
  doc["tool_counts"] = count_map_json(s.tool_counts);
  doc["tool_errors"] = count_map_json(s.tool_errors);
  doc["total_cache_read"] = s.total_cache_read;
  doc["total_cache_write"] = s.total_cache_write;
  doc["total_input_tokens"] = s.total_input_tokens;
  doc["total_output_tokens"] = s.total_output_tokens;
  doc["user_prompt_count"] = s.user_prompt_count;
  return doc;
}

std::string session_file_text(const Session& session) {
  return to_json_pretty(session_to_json(session));
}

Session session_from_json(const Json& doc) {
  Session s = Session::create(text_or(doc, "id", ""), text_or(doc, "task", ""),
                              text_or(doc, "agent_type", "solo"), text_or(doc, "preset", "solo"));
  // What the file holds is restored; only what it cannot hold (the lists
  // behind the three "*_count" members, hook names, strategy results, the
  // run result, the duration total and the rule bookkeeping) starts empty.
  // The three counts stay as the base that later saves add to.
  if (auto t = optional_time(doc, "created_at")) s.created_at = *t;
  s.completed_at = optional_time(doc, "completed_at");
  if (const Json* v = member(doc, "status"); v && v->is_string()) {
    s.status = session_status_from_text(v->get_ref<const std::string&>())
                   .value_or(SessionStatus::Pending);
  }
  s.event_count = count_or_zero(doc, "event_count");
  s.total_input_tokens = count_or_zero(doc, "total_input_tokens");
  s.total_output_tokens = count_or_zero(doc, "total_output_tokens");
  s.total_cache_read = count_or_zero(doc, "total_cache_read");
  s.total_cache_write = count_or_zero(doc, "total_cache_write");
  s.subagent_count = count_or_zero(doc, "subagent_count");
  s.user_prompt_count = count_or_zero(doc, "user_prompt_count");
  s.file_origin.detections = count_or_zero(doc, "detections_count");
  s.file_origin.interventions = count_or_zero(doc, "interventions_count");
  s.file_origin.observations = count_or_zero(doc, "observations_count");
  s.model_name = optional_text(doc, "model_name");
  s.stop_reason = optional_text(doc, "stop_reason");
  if (const Json* v = member(doc, "events"); v && v->is_array()) {
    // The file lists the newest event first; memory keeps the oldest first.
    for (auto it = v->rbegin(); it != v->rend(); ++it) {
      auto event = AgentEvent::from_json(*it);
      if (event) s.events.push_back(std::move(event).value());
    }
  }
  if (const Json* v = member(doc, "prompt_history"); v && v->is_array()) {
    s.prompt_history = string_list_from_json(*v);
  }
  if (const Json* v = member(doc, "health_score"); v && v->is_object()) {
    auto score = HealthScore::from_json(*v);
    if (score) s.health_score = std::move(score).value();
  }
  s.tool_counts = count_map(doc, "tool_counts");
  s.tool_errors = count_map(doc, "tool_errors");
  if (const Json* v = member(doc, "context_pressure_history"); v && v->is_array()) {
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

boost::asio::awaitable<void> save_sessions(SessionStore store) {
  co_await save_lock().async_lock();
  ExclusiveHold hold{&save_lock()};
  const fs::path dir = sessions_dir();
  ensure_dir(dir);
  remove_stale_temporaries(dir);
  std::vector<PendingFile> pending;
  {
    auto sessions = co_await store.read();
    pending = write_temporaries(*sessions, dir);
  }
  commit_temporaries(pending, dir);
}

void save_sessions_blocking(const SessionStore& store) {
  save_lock().lock();
  ExclusiveHold hold{&save_lock()};
  const fs::path dir = sessions_dir();
  ensure_dir(dir);
  remove_stale_temporaries(dir);
  std::vector<PendingFile> pending;
  {
    auto sessions = store.read_blocking();
    pending = write_temporaries(*sessions, dir);
  }
  commit_temporaries(pending, dir);
}

boost::asio::awaitable<void> autosave_loop(SessionStore store, std::chrono::milliseconds interval) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_await save_sessions(store);
  }
}

boost::asio::awaitable<std::uint64_t> load_sessions(SessionStore store) {
  LoadedSessions loaded = read_session_files();
  auto sessions = co_await store.write();
  for (auto& [id, session] : loaded.sessions) SessionStore::put(*sessions, std::move(session));
  co_return loaded.files;
}

std::uint64_t load_sessions_blocking(const SessionStore& store) {
  LoadedSessions loaded = read_session_files();
  auto sessions = store.write_blocking();
  for (auto& [id, session] : loaded.sessions) SessionStore::put(*sessions, std::move(session));
  return loaded.files;
}

SavePassExclusion::~SavePassExclusion() {
  if (held_) save_lock().unlock();
}

boost::asio::awaitable<SavePassExclusion> exclude_save_passes() {
  co_await save_lock().async_lock();
  co_return SavePassExclusion();
}

SavePassExclusion exclude_save_passes_blocking() {
  save_lock().lock();
  return SavePassExclusion();
}

std::vector<std::string> session_file_names(const Session& session) {
  std::vector<std::string> names{session_file_name(session.id)};
  for (const auto& other : session.file_origin.other_file_names) {
    if (other != names.front()) names.push_back(other);
  }
  return names;
}

void remove_session_files(const SavePassExclusion&, const std::vector<std::string>& names) {
  const fs::path dir = sessions_dir();
  for (const auto& name : names) {
    if (::unlink((dir / name).c_str()) == 0 || errno == ENOENT) continue;
    const std::string reason = std::strerror(errno);
    log_event(LogLevel::Warning, kServerLogTarget, "Could not remove session file",
              {{"file", name}, {"error", reason}});
  }
}

}  // namespace morva::server
