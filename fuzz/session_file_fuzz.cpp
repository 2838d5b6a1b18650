// Hostile session files: each input is the text of one file in the sessions
// folder. Loading must never crash, and whatever loads must save and load
// back to the same bytes (the round trip that autosave repeats every pass).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "session/files.h"
#include "base/run_to_completion.h"

namespace {

using namespace morva;
using namespace morva::server;
namespace fs = std::filesystem;

const fs::path& sessions_folder() {
  // Made once per process: a temporary HOME named with the pid is created, USERPROFILE is removed,
  // and only then is sessions_dir() asked, so the folder is computed under that HOME. Later calls
  // return the cached path.
  static const fs::path folder = [] {
    fs::path home = fs::temp_directory_path() / ("morva-fuzz-files-" + std::to_string(::getpid()));
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("USERPROFILE");
    return sessions_dir();
  }();
  return folder;
}

[[noreturn]] void fail(const char* what, const std::string& input, const std::string& a, const std::string& b) {
  // Shows the input and the two saved texts, each cut to 4096 bytes, then aborts so the fuzzer
  // records the input as a crash.
  std::fprintf(stderr, "FAIL: %s\n--- input ---\n%s\n--- first ---\n%s\n--- second ---\n%s\n", what,
               input.substr(0, 4096).c_str(), a.substr(0, 4096).c_str(), b.substr(0, 4096).c_str());
  std::abort();
}

}  // namespace

std::vector<std::string> fuzz_seeds() {
  return {
      R"({"agent_type": "claude-code", "completed_at": "2024-05-01T12:30:00.250+00:00",
  "context_pressure_history": [0.25, null, 0.5, 1e-7, 1e300], "created_at": "2024-05-01T12:00:00+00:00",
  "detections_count": 4, "event_count": 9,
  "events": [
    {"type": "thinking_delta", "agent_id": "a", "text": "second", "timestamp": "2024-05-01T12:00:02Z"},
    {"type": "tool_call_start", "agent_id": "a", "tool": "Bash", "args": {"c": [1, {"d": null}]}, "timestamp": "2024-05-01T12:00:01.5Z"},
    {"type": "tool_call_end", "agent_id": "a", "tool": "Bash", "result": {"content": "x", "is_error": false, "duration_ms": 50, "token_count": 100}, "timestamp": "2024-05-01T12:00:01.75Z"},
    {"type": "message_sent", "from": "user", "to": ["lead"], "content": {"type": "text", "text": "hello"}, "timestamp": "2024-05-01T12:00:00Z"},
    {"type": "token_usage", "agent_id": "a", "input": 1, "output": 2, "cache_read": 3, "cache_write": 4, "model": "m", "timestamp": "1970-01-01T00:00:00Z"},
    {"type": "context_pressure", "agent_id": "a", "current_ratio": 0.5, "trend": -0.25, "timestamp": "2024-05-01T12:00:00+05:30"}
  ],
  "health_score": {"agent_id": "a", "overall": 0.75, "trend": "Stable",
    "dimensions": {"token_efficiency": 1, "latency": 1, "cost": 1, "accuracy": 1,
      "orchestration": 1, "security": 1, "reliability": 1, "context_quality": 1, "compliance": 1}},
  "id": "full", "interventions_count": 2, "model_name": "model-x", "observations_count": 7,
  "preset": "aider", "prompt_history": ["one", 2, "three"], "status": "cancelled", "stop_reason": "done",
  "subagent_count": 3, "task": "fix it", "tool_counts": {"Bash": 2, "Read": 5, "Bad": -1},
  "tool_errors": {"Bash": 1}, "total_cache_read": 10, "total_cache_write": 11, "total_input_tokens": 12,
  "total_output_tokens": 13, "user_prompt_count": 2})",
      R"({"id": "lists", "detection_categories": ["loop", 7, "stale_context"],
  "detections": [{"category": "loop", "confidence": 0.85, "description": "Loop detected: 'Bash'", "severity": "Warning"}, 3],
  "detections_count": 0,
  "events": [
    {"type": "output_delta", "agent_id": "a", "text": "x", "timestamp": "2024-05-01T12:00:02Z"},
    {"type": "tool_call_end", "agent_id": "a", "tool": "Bash", "result": {"content": "password=x", "is_error": true, "duration_ms": 5, "token_count": 0}, "timestamp": "2024-05-01T12:00:01Z"}
  ],
  "hook_names": ["Notification", "PostToolUseFailure"],
  "interventions": [{"action": "Nudge", "strategy": "nudge", "priority": 40}],
  "interventions_count": 9, "looped_tools": ["Bash"],
  "observations": [{"dimension": "latency", "avg_ms": 1e300}, {"dimension": "security", "issues_found": 2}, null, {"tool_name": "Bash", "content": "password=x"}],
  "observations_count": 1,
  "strategy_results": [{"detection": "loop", "intervention": "Nudge { message: \"m\" }", "strategy": "nudge"}, "x"],
  "total_duration_ms": 18446744073709551615})",
      R"({"id": "../x\u0000y", "events": [["started", "a", "t", "2024-05-01T12:00:00Z"]], "status": "running"})",
      R"(["id", "x"])",
      "{\"id\": \"\xc3\xa9\", \"created_at\": \"9999-12-31T23:59:59.999999999Z\", \"completed_at\": \"0000-01-01T00:00:00Z\"}",
  };
}

std::vector<std::string> fuzz_words() {
  return {"\"events\": [", "{\"type\": \"", "\"timestamp\": \"2024-05-01T12:00:00Z\"", "null", "true",
          "-1", "1e400", "-0.0", "18446744073709551616", "9223372036854775808", "\\u0000", "\\ud800",
          "\\udc00", "[[[[[[[[", "{\"a\":{\"a\":", "\"health_score\": {", "\"status\": \"", ",", ":",
          "+14:00", "-23:59", "T24:00:00Z", "2024-02-30", "\xc3\xa9", "\xff", "\"tool_counts\": {",
          "\"observations\": [", "\"detections\": [", "\"hook_names\": [", "\"looped_tools\": [",
          "{\"dimension\": \""};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const fs::path& folder = sessions_folder();

  // Through the loader, as a file in the folder.
  fs::remove_all(folder);
  // The folder is emptied and remade so the loader sees exactly one file, this input, and nothing
  // left from earlier runs.
  fs::create_directories(folder);
  // The temporary stream is flushed and closed at the end of this statement, before the loader
  // reads the file.
  std::ofstream(folder / "input.json", std::ios::binary) << input;
  SessionStore store;
  // run_to_completion waits for the load; its count is compared with 1 below.
  std::uint64_t loaded = run_to_completion(load_sessions(store));

  // The same text is parsed directly with a depth limit of twice kMaxJsonDepth.
  auto doc = parse_json(input, 2 * kMaxJsonDepth);
  // The loader must keep the file exactly when the text parses: text that parsed but did not load
  // fails, and so does text that loaded but did not parse.
  if (doc.has_value() != (loaded == 1)) fail("loader and reader disagree", input, "", "");
  // Text that does not parse has no round trip to check.
  if (!doc) return 0;

  // Saved text reads back, and a second pass writes the very same bytes.
  std::string first = session_file_text(session_from_json(*doc));
  auto again = parse_json(first, 2 * kMaxJsonDepth);
  if (!again) fail("saved text does not read back", input, first, "");
  std::string second = session_file_text(session_from_json(*again));
  if (first != second) fail("save, load, save changes the bytes", input, first, second);

  // The same through the files themselves.
  run_to_completion(save_sessions(store));
  SessionStore reloaded;
  if (run_to_completion(load_sessions(reloaded)) < 1) fail("a saved session does not load", input, first, "");
  return 0;
}
