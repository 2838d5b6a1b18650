// The hook installer on a fresh temporary home (USERPROFILE removed, umask
// 000 so every mode seen is one the installer chose): the command line per
// platform, the settings merge on the user's own documents, what is left
// alone, atomic and idempotent writes, modes, and homes it must refuse.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "assets/assets.h"
#include "app/hooks/hook_command.h"
#include "app/hooks/hook_settings.h"
#include "morva/model/json.h"
#include "base/home.h"
#include "app/hooks/install_agent_hooks.h"
#include "temp_home.h"

namespace morva::server {
namespace {

namespace fs = std::filesystem;
using hooks::HookPlatform;
using hooks::HookScript;

// Name of the logger whose messages the tests read; the fixture registers a logger under this name
// that writes into an in-memory ring buffer, so every check on log text goes through it.
constexpr const char* kTarget = "morva_server::hooks";

// ---- the command line --------------------------------------------------------

TEST(HookCommand, OnePerEventQuotedForItsShell) {
  // One row per command line: the platform and script chosen, the folder as the caller passes it,
  // the port, and the exact text the agent must run.
  struct Case {
    const char* name;
    HookPlatform platform;
    HookScript script;
    const char* folder;
    std::uint16_t port;
    const char* expected;
  };
  // POSIX wraps the whole path in single quotes, so blanks, ";" and "$(...)" stay literal, and an
  // embedded single quote becomes '\'' (close, escaped quote, reopen). Windows uses double quotes
  // and turns each backslash into a forward slash. PowerShell takes the path after -File and the
  // port as -Port, checked here at 65535, the largest uint16_t.
  const Case cases[] = {
      {"posix", HookPlatform::Posix, HookScript::Node, "/home/ann/.morva", 3000,
       "node '/home/ann/.morva/observe_hook.mjs' --port 3000"},
      {"posix blank and shell syntax stay in the path", HookPlatform::Posix, HookScript::Node, "/h/a b;$(x)/.morva", 8,
       "node '/h/a b;$(x)/.morva/observe_hook.mjs' --port 8"},
      {"posix single quote", HookPlatform::Posix, HookScript::Node, "/h/o'neil/.morva", 3001,
       "node '/h/o'\\''neil/.morva/observe_hook.mjs' --port 3001"},
      {"windows node", HookPlatform::Windows, HookScript::Node, "C:\\Users\\Ann Lee\\.morva", 3000,
       "node \"C:/Users/Ann Lee/.morva/observe_hook.mjs\" --port 3000"},
      {"windows powershell", HookPlatform::Windows, HookScript::PowerShell, "C:\\Users\\Ann Lee\\.morva", 65535,
       "powershell -NoProfile -ExecutionPolicy Bypass -File \"C:/Users/Ann Lee/.morva/observe_hook.ps1\" "
       "-Port 65535"},
  };
  // The row name is streamed into the failure message so a failing row can be told apart from the
  // others.
  for (const Case& c : cases) {
    EXPECT_EQ(hooks::hook_command(c.platform, c.script, c.folder, c.port), c.expected) << c.name;
  }
}

// Which script gets the command: never one that is missing.
TEST(HookCommand, OnlyAScriptInPlaceIsRegistered) {
  // Whether `node` was found on PATH, then whether each script is in place in the folder.
  struct Case {
    const char* name;
    HookPlatform platform;
    bool node_found;
    bool node_script;
    bool powershell_script;
    std::optional<HookScript> expected;
  };
  // On POSIX the Node.js script alone decides: it is chosen even without `node`, and PowerShell
  // never stands in for it. On Windows Node.js is chosen only when `node` is found and its script
  // is in place, otherwise PowerShell if its script is; e.g. no node and no PowerShell script
  // gives nullopt even though the Node.js script exists. nullopt means no command is registered.
  const Case cases[] = {
      {"posix", HookPlatform::Posix, true, true, true, HookScript::Node},
      {"posix without node still registers node", HookPlatform::Posix, false, true, true, HookScript::Node},
      {"posix, Node.js script missing: powershell is no stand-in", HookPlatform::Posix, true, false, true,
       std::nullopt},
      {"posix, PowerShell script missing", HookPlatform::Posix, true, true, false, HookScript::Node},
      {"windows with node", HookPlatform::Windows, true, true, true, HookScript::Node},
      {"windows without node", HookPlatform::Windows, false, true, true, HookScript::PowerShell},
      {"windows, Node.js script missing", HookPlatform::Windows, true, false, true, HookScript::PowerShell},
      {"windows without node, PowerShell script missing", HookPlatform::Windows, false, true, false, std::nullopt},
      {"windows, both missing", HookPlatform::Windows, true, false, false, std::nullopt},
  };
  // Each row is checked on its own, so one wrong choice does not hide the others.
  for (const Case& c : cases) {
    EXPECT_EQ(hooks::hook_script(c.platform, c.node_found, c.node_script, c.powershell_script), c.expected)
        << c.name;
  }
}

// ---- the PowerShell script -----------------------------------------------------
//
// No PowerShell runs on this platform, so the shipped text is checked
// statically: line endings, balanced brackets and quotes, and the pieces its
// behaviour rests on.

// The script without its "#" comments (outside strings), for the bracket count.
std::string without_comments(std::string_view script) {
  // Copies the text through while tracking an open quote character; a "#" outside any quote starts
  // a comment that is dropped up to, but not including, its newline. Text inside strings is kept,
  // so brackets written in strings still count. Quotes inside a comment are ignored, since comment
  // mode is checked first.
  std::string out;
  char quote = 0;
  bool comment = false;
  for (char c : script) {
    if (comment) {
      // The comma expression both ends the comment and keeps the newline, so the output keeps its
      // line structure.
      if (c == '\n') comment = false, out += c;
      continue;
    }
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      comment = true;
      continue;
    }
    out += c;
  }
  // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning void.
  EXPECT_EQ(quote, 0) << "a string is left open";
  return out;
}

TEST(PowerShellScript, ShippedTextIsWellFormedCrLf) {
  const std::string_view script = assets::observe_hook_ps1();
  // Every LF must follow a CR; the `i > 0` test keeps a LF at offset 0 from reading before the
  // start. ASSERT stops at the first bare LF instead of reporting each.
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] == '\n') {
      ASSERT_TRUE(i > 0 && script[i - 1] == '\r') << "bare LF at " << i;
    }
  }
  const std::string code = without_comments(script);
  // Each bracket kind is counted on its own: the depth may never go below zero (a closer before
  // its opener) and must be zero at the end.
  for (const auto& [open, close] : {std::pair{'{', '}'}, std::pair{'(', ')'}, std::pair{'[', ']'}}) {
    int depth = 0;
    for (char c : code) {
      depth += (c == open) - (c == close);
      ASSERT_GE(depth, 0) << open << close;
    }
    EXPECT_EQ(depth, 0) << open << close;
  }
  // Trailing CR and LF are trimmed, then the text after the last LF is the last line. With no LF,
  // rfind gives npos and npos + 1 wraps to 0, so the whole text is taken; text made only of line
  // breaks trims to empty the same way.
  std::string_view last = script.substr(0, script.find_last_not_of("\r\n") + 1);
  last = last.substr(last.rfind('\n') + 1);
  EXPECT_EQ(last, "exit 0") << "the script ends with exit code 0";
}

// Each piece is matched as an exact substring, so spacing and quoting must match the shipped
// script byte for byte.
TEST(PowerShellScript, HoldsThePiecesItsBehaviourRestsOn) {
  const std::string_view script = assets::observe_hook_ps1();
  const char* required[] = {
      "param([int]$Port = 3000, [string]$Url = \"\")",
      "$ErrorActionPreference = \"SilentlyContinue\"",
      "ConvertTo-Json -Depth 100 -Compress",
      "-TimeoutSec 5",
      "New-Object System.IO.StreamReader([Console]::OpenStandardInput(), $utf8)",
      "[System.Text.Encoding]::UTF8.GetBytes($body)",
      "-ContentType \"application/json; charset=utf-8\"",
      "$Url.TrimEnd(\"/\") + \"/api/v1/ingest/event\"",
      "Join-Path $HOME \".morva\\port\"",
      "[int]::TryParse(",
      "\"http://127.0.0.1:$Port/api/v1/ingest/event\"",
      "@(\"CLAUDE_MODEL\", \"ANTHROPIC_MODEL\", \"ANTHROPIC_DEFAULT_MODEL\", \"OPENAI_MODEL\")",
      "-ieq \"SessionStart\"",
      "startsSession = $true; clearsNotification = $true",
      "-ieq \"SessionEnd\" -or $hookName -ieq \"Stop\"",
      "agentClass = \"claude-code\"",
  };
  for (const char* piece : required) {
    EXPECT_NE(script.find(piece), std::string_view::npos) << piece;
  }
  // The trailing blank in "-Depth 5 " keeps it from matching longer depths; the check is that
  // these texts appear nowhere in the script.
  for (const char* absent : {"DEEPSEEK_MODEL", "GEMINI_MODEL", "-Depth 5 "}) {
    EXPECT_EQ(script.find(absent), std::string_view::npos) << absent;
  }
}

// ---- the installer ---------------------------------------------------------------

std::string read_file(const fs::path& path) {
  // Binary mode keeps every CR as it is; a file that cannot be opened inserts nothing and gives an
  // empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Parent folders are created first; the temporary stream is flushed and closed at the end of the
// statement, so the file is complete when this returns.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// lstat reports the entry itself, not what a link points to; the mask keeps the permission and
// special bits and drops the file type.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Inode, modification time to the nanosecond, and contents: equal stamps mean the file was neither
// replaced by a rename (new inode), nor rewritten in place, even with the same bytes (new mtime).
struct FileStamp {
  ino_t inode;
  timespec mtime;
  std::string bytes;
  bool operator==(const FileStamp& other) const {
    return inode == other.inode && mtime.tv_sec == other.mtime.tv_sec && mtime.tv_nsec == other.mtime.tv_nsec &&
           bytes == other.bytes;
  }
};

// stat follows links, so a linked path is stamped by its target.
FileStamp stamp(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return {info.st_ino, info.st_mtim, read_file(path)};
}

class HookInstall : public ::testing::Test {
 protected:
  // umask 0 means every mode seen later is exactly the one the installer asked for; the old mask
  // is kept for the destructor. home_ is declared first, so it is built before the mask changes.
  // Any logger of that name is dropped before a new one is registered, which would otherwise fail
  // on the duplicate name.
  HookInstall() : saved_umask_(::umask(0)) {
    spdlog::drop(kTarget);
    auto logger = std::make_shared<spdlog::logger>(kTarget, sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
  }
  // Dropping the logger keeps it from outliving the sink owned by this fixture.
  ~HookInstall() override {
    spdlog::drop(kTarget);
    ::umask(saved_umask_);
  }

  fs::path Settings() const { return home_.path() / ".claude" / "settings.json"; }
  fs::path Folder() const { return home_.path() / ".morva"; }
  // The command line the tests expect the installer to register on this platform.
  std::string Command(std::uint16_t port) const {
    return hooks::hook_command(HookPlatform::Posix, HookScript::Node, Folder().string(), port);
  }
  // The entry the installer appends: only "type" and "command", no other members.
  Json CommandEntry(std::uint16_t port) const { return {{"type", "command"}, {"command", Command(port)}}; }
  void WriteSettings(const std::string& text) { write_file(Settings(), text); }
  // A document that does not parse fails the test but yields a null Json, so later checks report
  // instead of crashing.
  Json ReadSettings() const {
    auto parsed = parse_json(read_file(Settings()));
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(Json());
  }
  // at() throws when "hooks" or the event is absent, and gtest reports the throw as a failure of
  // that test.
  const Json& Groups(const Json& settings, const char* event) const { return settings.at("hooks").at(event); }

  std::vector<std::string> Logs() const {
    std::vector<std::string> out;
    // The raw payload is the message text without the formatter's prefix, so checks compare
    // against the bare message.
    for (const auto& event : sink_->last_raw()) out.emplace_back(event.payload.data(), event.payload.size());
    return out;
  }
  void ClearLogs() {
    // A fresh sink and logger rather than clearing the old one, so only messages from the next
    // call are seen.
    spdlog::drop(kTarget);
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
    spdlog::register_logger(std::make_shared<spdlog::logger>(kTarget, sink_));
  }
  // The installer's own note when `node` is not on this machine's PATH.
  std::size_t NodeWarnings() const {
    for (const auto& line : Logs()) {
      if (line.starts_with("Node.js (node) not found")) return 1;
    }
    return 0;
  }
  // An empty home again, whatever an earlier case left in it.
  void ResetHome() {
    // Earlier cases leave read-only folders; restoring 0700 first lets remove_all empty them.
    for (const auto& entry : fs::directory_iterator(home_.path())) {
      ::chmod(entry.path().c_str(), 0700);
      fs::remove_all(entry.path());
    }
  }
  bool Logged(const std::string& text) const {
    for (const auto& line : Logs()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  testing::TempHome home_;
  mode_t saved_umask_;
  // Holds the last 1000 messages, far more than one install logs.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
};

TEST_F(HookInstall, NoSettingsGivesTheGoldenDocument) {
  // No settings file exists, so the installer builds the whole document.
  install_agent_hooks(3001);
  std::string golden = "{\n  \"hooks\": {\n";
  // Events in sorted order, as the writer emits object members sorted; each event gets one group
  // whose member "command" comes before "type" and "hooks" before "matcher".
  const std::vector<std::string> sorted = {"Notification", "PostCompact", "PostToolUse", "PostToolUseFailure",
                                           "PreCompact", "PreToolUse", "SessionEnd", "SessionStart",
                                           "Stop", "SubagentStart", "SubagentStop", "UserPromptSubmit"};
  std::string command_text;
  // The command is escaped by the same JSON string writer, so quotes in the path come out as the
  // installer writes them.
  append_json_string(command_text, Command(3001));
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    golden += "    \"" + sorted[i] + "\": [\n      {\n        \"hooks\": [\n          {\n" +
              "            \"command\": " + command_text + ",\n            \"type\": \"command\"\n" +
              "          }\n        ],\n        \"matcher\": \"\"\n      }\n    ]" +
              (i + 1 < sorted.size() ? ",\n" : "\n");
  }
  // Two-space indent and no newline after the closing brace; the port file likewise holds "3001"
  // with no newline.
  golden += "  }\n}";
  EXPECT_EQ(read_file(Settings()), golden);
  EXPECT_EQ(read_file(Folder() / "port"), "3001");
  EXPECT_EQ(Logs().back(), "Morva hooks registered for port 3001");
}

TEST_F(HookInstall, ScriptsAreTheAssetsWithCrLf) {
  install_agent_hooks(3000);
  const std::pair<const char*, std::string_view> scripts[] = {
      {"observe_hook.mjs", assets::observe_hook_mjs()}, {"observe_hook.ps1", assets::observe_hook_ps1()}};
  for (const auto& [name, asset] : scripts) {
    // Each script must equal the embedded asset and also the asset source with each LF turned into
    // CRLF, e.g. "a\nb" becomes "a\r\nb".
    const std::string installed = read_file(Folder() / name);
    EXPECT_EQ(installed, asset) << name;
    std::string source = read_file(fs::path(MORVA_ASSET_DIR) / name);
    std::string crlf;
    for (char c : source) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    EXPECT_EQ(installed, crlf) << name;
    // Both directions: no LF without a CR before it, and no CR without a LF after it, so a source
    // already holding CRLF would show up as CR CR LF.
    for (std::size_t i = 0; i < installed.size(); ++i) {
      if (installed[i] == '\n') {
        ASSERT_TRUE(i > 0 && installed[i - 1] == '\r') << name << " at " << i;
      }
      if (installed[i] == '\r') {
        ASSERT_TRUE(i + 1 < installed.size() && installed[i + 1] == '\n') << name << " at " << i;
      }
    }
  }
}

TEST_F(HookInstall, KeepsTheUsersMembersAndCommandsOursLast) {
  WriteSettings(R"({"model": "opus", "n": 1.50, "big": 12345678901234567890, "s": "tab\there \u00e9 \ud83d\ude00",
    "hooks": {"PreToolUse": [{"matcher": "", "hooks": [{"type": "command", "command": "lint", "timeout": 5}]}],
              "Custom": [{"matcher": "x"}]}})");
  install_agent_hooks(3000);
  const Json settings = ReadSettings();
  EXPECT_EQ(settings.at("model"), "opus");
  EXPECT_EQ(settings.at("n"), 1.5);
  EXPECT_EQ(settings.at("big").get<std::uint64_t>(), 12345678901234567890ull);
  EXPECT_EQ(settings.at("s"), "tab\there \xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(settings.at("hooks").at("Custom"), Json::parse(R"([{"matcher": "x"}])"));
  // The user's entry keeps its "timeout" and stays first; ours is appended in the same
  // empty-matcher group rather than in a new group.
  const Json expected = Json::array(
      {Json::object({{"matcher", ""},
                     {"hooks", Json::array({Json::parse(R"({"type": "command", "command": "lint", "timeout": 5})"),
                                            CommandEntry(3000)})}})});
  EXPECT_EQ(Groups(settings, "PreToolUse"), expected);
}

TEST_F(HookInstall, DocumentsOfAnotherShapeAreLeftUntouched) {
  using namespace std::string_literals;
  // Unfinished object, bytes before the brace, array at the top, "hooks" not an object, a bare
  // string, an empty file, and two objects split by a NUL byte; the s suffix keeps the text after
  // the NUL, where a C string would end.
  const std::string cases[] = {"{\"hooks\": {", "\xEF\xBB\xBF{}", "[1, 2]", "{\"hooks\": 5}", "\"text\"", "",
                               "{\"theme\":\"dark\"}\0{\"editor\":\"vim\"}"s};
  for (const std::string& text : cases) {
    WriteSettings(text);
    const FileStamp before = stamp(Settings());
    ClearLogs();
    install_agent_hooks(3000);
    // Equal stamps: not even rewritten with the same bytes. The reason text differs per case, so
    // only its prefix is matched.
    EXPECT_TRUE(stamp(Settings()) == before) << text;
    EXPECT_TRUE(Logged("Agent settings left unchanged file=" + Settings().string() + " reason=")) << text;
    // No registration message of any kind when the settings were not written.
    EXPECT_FALSE(Logged("registered")) << text;
  }
}

TEST_F(HookInstall, AnEventOfAnotherShapeIsSkippedTheOthersInstalled) {
  struct Case {
    const char* pre_tool_use;
    const char* reason;
  };
  // An object where an array belongs, a group whose "hooks" is a string, and a group with no
  // "hooks"; the expected reason is matched anywhere in the log.
  const Case cases[] = {{"{}", "its value is not an array"},
                        {R"([{"matcher": "", "hooks": "x"}])", "no \"hooks\" array"},
                        {R"([{"matcher": ""}])", "no \"hooks\" array"}};
  for (const Case& c : cases) {
    WriteSettings(std::string(R"({"hooks": {"PreToolUse": )") + c.pre_tool_use + "}}");
    ClearLogs();
    install_agent_hooks(3000);
    const Json settings = ReadSettings();
    // The odd event is kept exactly as written, while every other event is still installed.
    EXPECT_EQ(Groups(settings, "PreToolUse"), Json::parse(c.pre_tool_use)) << c.pre_tool_use;
    // Stop had no entry, so it gets a new group holding only our command.
    EXPECT_EQ(Groups(settings, "Stop").at(0).at("hooks"), Json::array({CommandEntry(3000)})) << c.pre_tool_use;
    EXPECT_TRUE(Logged("Agent hook event left unchanged file=" + Settings().string() + " event=PreToolUse reason="))
        << c.pre_tool_use;
    EXPECT_TRUE(Logged(c.reason)) << c.pre_tool_use;
    EXPECT_TRUE(Logged("Morva hooks registered for port 3000")) << c.pre_tool_use;
  }
}

TEST_F(HookInstall, OnlyAGroupWithTheEmptyMatcherTakesOurCommand) {
  // Stop's group has no matcher; PreToolUse's matchers are "Bash" and a number; PostToolUse holds
  // commands that are not ours, a number and a non-string command; Notification holds a command
  // the installer treats as marked but not ours; SessionEnd holds our script only under the "Bash"
  // matcher.
  WriteSettings(R"({"hooks": {
    "Stop": [{"hooks": [{"type": "command", "command": "a"}]}],
    "PreToolUse": [{"matcher": "Bash", "hooks": []}, {"matcher": 5, "hooks": []}],
    "PostToolUse": [{"matcher": "", "hooks": [{"type": "command", "command": "Morva watch"}, 7, {"command": 3}]}],
    "Notification": [{"matcher": "", "hooks": [{"type": "command", "command": "morva-cli notify"}]}],
    "SessionEnd": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "node /x/.morva/observe_hook.mjs"}]}]}})");
  install_agent_hooks(3000);
  const Json settings = ReadSettings();
  const Json new_group = {{"matcher", ""}, {"hooks", Json::array({CommandEntry(3000)})}};
  // A group without "matcher" does not count as the empty matcher, so a new group is appended
  // after it.
  ASSERT_EQ(Groups(settings, "Stop").size(), 2u) << "a group without matcher is passed over";
  EXPECT_EQ(Groups(settings, "Stop").at(1), new_group);
  // Neither "Bash" nor 5 is the empty string, so a third group is added.
  ASSERT_EQ(Groups(settings, "PreToolUse").size(), 3u);
  EXPECT_EQ(Groups(settings, "PreToolUse").at(2), new_group);
  Json post = Json::parse(R"([{"type": "command", "command": "Morva watch"}, 7, {"command": 3}])");
  post.push_back(CommandEntry(3000));
  // Entries that are not objects or have a non-string command are kept in place, and ours goes
  // last.
  EXPECT_EQ(Groups(settings, "PostToolUse").at(0).at("hooks"), post) << "\"Morva\" is not the mark";
  EXPECT_EQ(Groups(settings, "Notification").at(0).at("hooks"),
            Json::parse(R"([{"type": "command", "command": "morva-cli notify"}])"))
      << "a marked command that is not ours keeps the event as it is";
  // Our script under another matcher does not count as registered: that group stays and a new one
  // is added.
  ASSERT_EQ(Groups(settings, "SessionEnd").size(), 2u) << "groups with other matchers are never changed";
  EXPECT_EQ(Groups(settings, "SessionEnd").at(0).at("hooks").at(0).at("command"), "node /x/.morva/observe_hook.mjs");
}

TEST_F(HookInstall, OurOldEntriesFollowTheCurrentStart) {
  const std::string folder = Folder().string();
  // One earlier start left an unquoted Node.js entry with a timeout and a PowerShell entry, both
  // for port 3000.
  WriteSettings(R"({"hooks": {"Stop": [{"matcher": "", "hooks": [
      {"type": "command", "command": "lint"},
      {"type": "command", "command": "node )" + folder + R"(/observe_hook.mjs --port 3000", "timeout": 30},
      {"type": "command", "command": "powershell -NoProfile -ExecutionPolicy Bypass -File )" + folder +
                R"(/observe_hook.ps1 -Port 3000"}]}]}})");
  install_agent_hooks(3001);
  // The Node.js entry keeps its place and its timeout but takes the new command; the PowerShell
  // one is removed; "lint" stays first and no group is added.
  Json expected = Json::parse(R"([{"type": "command", "command": "lint"}, {"type": "command", "timeout": 30}])");
  expected[1]["command"] = Command(3001);
  const Json settings = ReadSettings();
  EXPECT_EQ(Groups(settings, "Stop").at(0).at("hooks"), expected);
  EXPECT_EQ(Groups(settings, "Stop").size(), 1u);
  EXPECT_EQ(read_file(Folder() / "port"), "3001");
}

TEST_F(HookInstall, ASecondStartOnThePortWritesNothing) {
  install_agent_hooks(3000);
  const FileStamp first = stamp(Settings());
  ClearLogs();
  install_agent_hooks(3000);
  // Same inode, mtime and bytes: a second run on the same port does not touch the file, yet still
  // reports registration.
  EXPECT_TRUE(stamp(Settings()) == first);
  EXPECT_TRUE(Logged("Morva hooks registered for port 3000"));
}

TEST_F(HookInstall, ALinkedSettingsFileStaysALinkItsTargetReplaced) {
  const fs::path target = home_.path() / "dotfiles" / "claude.json";
  write_file(target, R"({"theme": "dark"})");
  ::chmod(target.c_str(), 0640);
  fs::create_directories(Settings().parent_path());
  // The relative target is resolved from the .claude folder, reaching dotfiles/claude.json.
  fs::create_symlink("../dotfiles/claude.json", Settings());
  install_agent_hooks(3000);
  EXPECT_TRUE(fs::is_symlink(Settings()));
  const Json settings = ReadSettings();
  EXPECT_EQ(settings.at("theme"), "dark");
  EXPECT_EQ(Groups(settings, "Stop").at(0).at("hooks"), Json::array({CommandEntry(3000)}));
  // Under umask 0 a newly created file would get whatever mode the installer asks for, so 0640
  // shows the target's own mode was carried over.
  EXPECT_EQ(mode_of(target), 0640u) << "an existing file keeps its mode";
  // Any temporary file would sit next to the target, so the dotfiles folder must hold only the
  // target itself.
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "claude.json") << "no temporary file is left";
  }
}

TEST_F(HookInstall, CreatedFilesAndFoldersArePrivate) {
  install_agent_hooks(3000);
  // With umask 0 nothing is masked off, so 0700 and 0600 must be modes the installer set itself.
  EXPECT_EQ(mode_of(Folder()), 0700u);
  EXPECT_EQ(mode_of(Settings().parent_path()), 0700u);
  for (const char* name : {"port", "observe_hook.mjs", "observe_hook.ps1"}) {
    EXPECT_EQ(mode_of(Folder() / name), 0600u) << name;
  }
  EXPECT_EQ(mode_of(Settings()), 0600u);
}

// A command is registered only for a script that is in place: one for a
// missing script would fail the agent's hook on every event.
TEST_F(HookInstall, AScriptThatCannotBeWrittenIsReportedAndNeverRegistered) {
  const std::string node_missing =
      "Agent hooks not registered: the hook script is missing file=" + (Folder() / "observe_hook.mjs").string();
  struct Case {
    const char* name;
    bool needs_non_root;  // root writes into a read-only folder
    std::function<void()> setup;
    std::vector<std::string> warnings;
    bool registered;
  };
  // On POSIX only the Node.js script counts, so a Node.js write failure alone blocks registration
  // while a PowerShell one does not; with both writes refused, scripts from an earlier start still
  // count as in place.
  const Case cases[] = {
      {".morva is a file", false, [&] { write_file(Folder(), "x"); },
       {"Could not write JS hook: Not a directory", "Could not write PS1 hook: Not a directory", node_missing},
       false},
      {"the Node.js script's place is a folder", false,
       [&] { fs::create_directories(Folder() / "observe_hook.mjs" / "x"); },
       {"Could not write JS hook: Is a directory", node_missing}, false},
      {"the PowerShell script's place is a folder", false,
       [&] { fs::create_directories(Folder() / "observe_hook.ps1" / "x"); },
       {"Could not write PS1 hook: Is a directory"}, true},
      {"read-only .morva", true,
       [&] {
         // Mode 0500 allows listing and entering but not creating files; root bypasses this, hence
         // needs_non_root.
         fs::create_directories(Folder());
         ::chmod(Folder().c_str(), 0500);
       },
       {"Could not write JS hook: Permission denied", "Could not write PS1 hook: Permission denied", node_missing},
       false},
      {"read-only .morva with an earlier start's scripts", true,
       [&] {
         write_file(Folder() / "observe_hook.mjs", "// earlier");
         write_file(Folder() / "observe_hook.ps1", "# earlier");
         ::chmod(Folder().c_str(), 0500);
       },
       {"Could not write JS hook: Permission denied", "Could not write PS1 hook: Permission denied"}, true},
  };
  for (const Case& c : cases) {
    // Root ignores the mode bits, so the read-only cases could not fail for it.
    if (c.needs_non_root && ::geteuid() == 0) continue;
    ResetHome();
    WriteSettings(R"({"theme": "dark"})");
    // Stamped before setup, which only touches .morva, so any change seen later comes from the
    // installer.
    const FileStamp before = stamp(Settings());
    c.setup();
    ClearLogs();
    install_agent_hooks(3000);
    ::chmod(Folder().c_str(), 0700);
    for (const auto& warning : c.warnings) EXPECT_TRUE(Logged(warning)) << c.name << ": " << warning;
    // An exact count: the expected warnings, the registration if any, and the host's node note, so
    // no other message slipped in.
    EXPECT_EQ(Logs().size(), c.warnings.size() + (c.registered ? 1 : 0) + NodeWarnings()) << c.name;
    if (c.registered) {
      EXPECT_EQ(Logs().back(), "Morva hooks registered for port 3000") << c.name;
      EXPECT_EQ(Groups(ReadSettings(), "Stop").at(0).at("hooks"), Json::array({CommandEntry(3000)})) << c.name;
    } else {
      EXPECT_TRUE(stamp(Settings()) == before) << c.name << ": the settings are left as they were";
    }
  }
}

TEST_F(HookInstall, SettingsThatCannotBeWrittenAreNamedWithTheReason) {
  struct Case {
    const char* name;
    bool needs_non_root;
    std::function<void()> setup;
    fs::path kept;  // left as it was
    const char* reason;
  };
  const Case cases[] = {
      {".claude is a file", false, [&] { write_file(Settings().parent_path(), "x"); }, Settings().parent_path(),
       "Not a directory"},
      {"read-only .claude", true,
       [&] {
         // An existing settings file in a read-only .claude: the write is refused and the file
         // must keep its inode, mtime and bytes.
         WriteSettings("{}");
         ::chmod(Settings().parent_path().c_str(), 0500);
       },
       Settings(), "Permission denied"},
  };
  for (const Case& c : cases) {
    if (c.needs_non_root && ::geteuid() == 0) continue;
    ResetHome();
    c.setup();
    const FileStamp before = stamp(c.kept);
    ClearLogs();
    install_agent_hooks(3000);
    ::chmod(Settings().parent_path().c_str(), 0700);
    EXPECT_TRUE(Logged("Agent settings not written file=" + Settings().string() + " reason=" + c.reason)) << c.name;
    EXPECT_FALSE(Logged("registered for port")) << c.name;
    EXPECT_TRUE(stamp(c.kept) == before) << c.name;
  }
}

// A settings file that is no regular file (a FIFO would block the opening
// read until some writer came, and start-up with it) is left alone; a link
// is followed, but only to a regular file.
TEST_F(HookInstall, SettingsThatAreNoRegularFileAreLeftAloneAtOnce) {
  const fs::path fifo = home_.path() / "elsewhere" / "fifo";
  struct Case {
    const char* name;
    std::function<void()> setup;
    // An empty path skips the FIFO check below; for a folder only the no-leftover check applies.
    fs::path kept;  // what must still be there as it was, or empty
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(Settings().c_str(), 0600), 0); }, Settings()},
      {"a link to a FIFO",
       [&] {
         fs::create_directories(fifo.parent_path());
         ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         fs::create_symlink(fifo, Settings());
       },
       fifo},
      {"a folder", [&] { fs::create_directories(Settings()); }, {}},
  };
  for (const Case& c : cases) {
    ResetHome();
    fs::create_directories(Settings().parent_path());
    c.setup();
    ClearLogs();
    // Run on its own thread so a reader blocked in open() cannot hang the test.
    auto done = std::async(std::launch::async, [] { install_agent_hooks(3000); });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let a reader blocked in open() go, so the test ends with its failure.
      for (const fs::path& path : {Settings(), fifo}) {
        // A nonblocking write-only open of a FIFO succeeds only while a reader waits, and releases
        // that reader; with none it fails and nothing is changed.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
      // The future's destructor would wait too; waiting here makes the order explicit before the
      // failure is recorded.
      done.wait();
      ADD_FAILURE() << c.name << ": the installer did not return";
      continue;
    }
    EXPECT_TRUE(Logged("Agent settings left unchanged file=" + Settings().string() +
                       " reason=it cannot be read: not a regular file"))
        << c.name;
    EXPECT_FALSE(Logged("registered for port")) << c.name;
    if (!c.kept.empty()) {
      struct stat info {};
      // lstat, so the kept FIFO is checked itself; size 0 means nothing was written into it.
      ASSERT_EQ(::lstat(c.kept.c_str(), &info), 0) << c.name;
      EXPECT_TRUE(S_ISFIFO(info.st_mode)) << c.name;
      EXPECT_EQ(info.st_size, 0) << c.name;
    }
    // .claude must hold exactly one entry, the FIFO, link or folder set up, so no temporary file
    // was left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(Settings().parent_path()), fs::directory_iterator()), 1)
        << c.name << ": no temporary file is left";
  }
}

// Both variables empty or unset: no home, so nothing is written, neither
// there nor in the working folder.
TEST_F(HookInstall, WithoutAHomeNothingIsWrittenAnywhere) {
  struct Case {
    const char* name;
    std::optional<std::string> profile;
    std::optional<std::string> home;
  };
  // nullopt means the variable is removed, "" means set but empty; both must count as no home.
  const Case cases[] = {{"both unset", std::nullopt, std::nullopt},
                        {"both empty", "", ""},
                        {"profile empty, home unset", "", std::nullopt}};
  const fs::path work = home_.path() / "work";
  fs::create_directories(work);
  const fs::path saved_cwd = fs::current_path();
  // The empty work folder becomes the working folder, so any write made relative to it would show
  // up there.
  fs::current_path(work);
  for (const Case& c : cases) {
    // The ternary only picks which call runs; their results are not used.
    c.profile ? ::setenv("USERPROFILE", c.profile->c_str(), 1) : ::unsetenv("USERPROFILE");
    c.home ? ::setenv("HOME", c.home->c_str(), 1) : ::unsetenv("HOME");
    EXPECT_FALSE(home_dir().has_value()) << c.name;
    ClearLogs();
    install_agent_hooks(3000);
    EXPECT_TRUE(fs::is_empty(work)) << c.name;
    EXPECT_TRUE(Logged("Agent hooks not installed")) << c.name;
  }
  // Restored so the fixture's teardown and later tests see the temporary home again.
  fs::current_path(saved_cwd);
  ::setenv("HOME", home_.path().c_str(), 1);
  ::unsetenv("USERPROFILE");
  // The only entry expected in the home is the work folder made above.
  EXPECT_EQ(fs::directory_iterator(home_.path())->path(), work) << "the home folder got nothing either";
}

TEST_F(HookInstall, AnEmptyProfileGivesWayToHome) {
  ::setenv("USERPROFILE", "", 1);
  EXPECT_EQ(home_dir(), home_.path());
  ::unsetenv("USERPROFILE");
}

// The merge on its own: what counts as ours, and nothing changes when all is
// in place.
TEST(HookSettings, MergeReportsWhetherItChangedTheDocument) {
  const std::string command = "node '/h/.morva/observe_hook.mjs' --port 1";
  // A null document counts as empty: the merge creates "hooks" with all 12 events.
  Json document = nullptr;
  auto first = hooks::merge_hook_settings(document, command);
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(document.at("hooks").size(), 12u);
  Json again = document;
  // Merging the same command into a copy must report no change and leave it equal, which is what
  // lets the installer skip rewriting the file.
  auto second = hooks::merge_hook_settings(again, command);
  EXPECT_FALSE(second.changed);
  EXPECT_EQ(again, document);
}

}  // namespace
}  // namespace morva::server
