// Start-up pieces on their own: the port search (over real loopback sockets),
// the stop signal's console writes and save, the Ctrl+C catcher, and the
// console log line. The whole server life is driven from Python, in a process
// of its own (packages/morva-py/tests/test_serve.py).
#include "app/start_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "routes/app_state.h"
#include "routes/routes.h"
#include "morva/server/logging.h"
#include "session/files.h"
#include "log_capture.h"
#include "raw_client.h"
#include "temp_home.h"

namespace morva::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---- fixtures -----------------------------------------------------------------

// Everything written to file descriptor 1 while the object lives.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  ~StdoutCapture() { Restore(); }

  std::string Text() {
    Restore();
    std::rewind(file_);
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
    return text;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

// The events logged under the server's target while the object lives.
class ServerLog {
 public:
  ServerLog() {
    spdlog::drop(std::string(kServerLogTarget));
    auto logger = std::make_shared<spdlog::logger>(std::string(kServerLogTarget), sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
  }
  ~ServerLog() { spdlog::drop(std::string(kServerLogTarget)); }

  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const auto& event : sink_->last_raw()) {
      EXPECT_EQ(event.level, spdlog::level::warn);
      out.emplace_back(event.payload.data(), event.payload.size());
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
};

// A listening socket holding one loopback port, as another program would.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    held_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd_, 1) == 0;
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortHolder(const PortHolder&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Holds `count` consecutive ports from `first`; empty when one is taken.
std::optional<std::vector<std::unique_ptr<PortHolder>>> hold_ports(std::uint32_t first, std::uint32_t count) {
  std::vector<std::unique_ptr<PortHolder>> holders;
  for (std::uint32_t port = first; port < first + count; ++port) {
    holders.push_back(std::make_unique<PortHolder>(static_cast<std::uint16_t>(port)));
    if (!holders.back()->held()) return std::nullopt;
  }
  return holders;
}

// A start port whose window of `span` ports is free right now, below the
// system's ephemeral range so outgoing connections do not take them meanwhile.
std::uint16_t free_window(std::uint32_t span) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<std::uint32_t> pick(20000, 30000);
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::uint32_t start = pick(random);
    if (hold_ports(start, span)) return static_cast<std::uint16_t>(start);
  }
  ADD_FAILURE() << "no free window of " << span << " ports";
  return 0;
}

std::string in_use_line(std::uint32_t port) {
  return "Port " + std::to_string(port) + " is in use, trying port " + std::to_string(port + 1) + "...";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---- port search ----------------------------------------------------------------

struct SearchOutcome {
  std::optional<std::uint16_t> port;  // bound port
  std::string error;                  // StartupError text
  std::string console;
  std::vector<std::string> warnings;
};

SearchOutcome search(std::uint16_t start) {
  asio::io_context io;
  SearchOutcome outcome;
  ServerLog log;
  StdoutCapture console;
  try {
    auto listener = bind_first_free_port(io.get_executor(), start);
    outcome.port = listener.local_endpoint().port();
  } catch (const StartupError& error) {
    outcome.error = error.what();
  }
  outcome.console = console.Text();
  outcome.warnings = log.Warnings();
  return outcome;
}

struct SearchCase {
  const char* name;
  std::uint32_t held;        // ports held from the start port on
  std::uint32_t bound_at;    // offset of the port that binds, or
  bool fails;                // start-up ends with "No free port"
};

TEST(PortSearch, TriesEachPortAboveTheStartUntilOneBinds) {
  const SearchCase cases[] = {
      {"start port free", 0, 0, false},
      {"start port and the next in use", 2, 2, false},
      {"last port of the window free", 100, 100, false},
      {"every port of the window in use", 101, 0, true},
  };
  for (const SearchCase& c : cases) {
    const std::uint16_t start = free_window(102);
    auto holders = hold_ports(start, c.held);
    ASSERT_TRUE(holders) << c.name;

    SearchOutcome outcome = search(start);

    std::vector<std::string> expected;
    for (std::uint32_t i = 0; i < c.held; ++i) expected.push_back(in_use_line(start + i));
    EXPECT_EQ(lines_of(outcome.console), expected) << c.name;
    // Each notice goes to the console, and to the log right after it.
    EXPECT_EQ(outcome.warnings, expected) << c.name;
    if (c.fails) {
      EXPECT_FALSE(outcome.port) << c.name;
      // One above the last port tried, which the last notice announced.
      EXPECT_EQ(outcome.error, "No free port found between " + std::to_string(start) + " and " +
                                   std::to_string(start + 101))
          << c.name;
    } else {
      EXPECT_EQ(outcome.port, start + c.bound_at) << c.name << ": " << outcome.error;
    }
  }
}

TEST(PortSearch, StopsAtTheTopOfThePortRangeInsteadOfWrapping) {
  // Ports 65530 to 65535 lie above the ephemeral range; a wrap to port 0
  // would let the system pick a port and "succeed".
  auto holders = hold_ports(65530, 6);
  if (!holders) GTEST_SKIP() << "ports 65530-65535 are not all free";

  SearchOutcome outcome = search(65530);

  EXPECT_FALSE(outcome.port) << "bound port " << *outcome.port;
  std::vector<std::string> expected;
  for (std::uint32_t port = 65530; port <= 65535; ++port) expected.push_back(in_use_line(port));
  EXPECT_EQ(lines_of(outcome.console), expected);
  EXPECT_EQ(outcome.error, "No free port found between 65530 and 65536");
}

TEST(PortSearch, StartPortZeroBindsThePortTheSystemPicks) {
  SearchOutcome outcome = search(0);
  ASSERT_TRUE(outcome.port) << outcome.error;
  EXPECT_NE(*outcome.port, 0);
  EXPECT_EQ(outcome.console, "");
}

// Lowers the limit of open descriptors to those open now, for the life of the
// object: the next socket cannot be made.
class NoFreeDescriptor {
 public:
  NoFreeDescriptor() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    active_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~NoFreeDescriptor() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool active() const { return active_; }

 private:
  rlimit saved_{};
  bool active_ = false;
};

TEST(PortSearch, AnotherBindErrorEndsTheSearchWithTheSystemText) {
  const std::uint16_t start = free_window(1);
  asio::io_context io;
  {
    // The runtime's own descriptors exist before the limit bites.
    asio::ip::tcp::acceptor warm_up(io);
    warm_up.open(asio::ip::tcp::v4());
  }
  StdoutCapture console;
  std::string error;
  {
    NoFreeDescriptor limit;
    ASSERT_TRUE(limit.active());
    try {
      bind_first_free_port(io.get_executor(), start);
    } catch (const StartupError& e) {
      error = e.what();
    }
  }
  EXPECT_EQ(console.Text(), "");
  EXPECT_EQ(error, "Failed to bind to port " + std::to_string(start) + ": Too many open files");
}

// Outcomes that real sockets cannot produce in this order (a port in use next
// to one the user may not bind), through a scripted binder.
enum class Outcome { InUse, Denied, Free };

struct ScriptedCase {
  const char* name;
  std::uint16_t start;
  std::vector<Outcome> outcomes;  // one per port tried; InUse after the last
  std::uint32_t tried;            // ports tried, from the start port up
  std::string error;              // empty: the last port tried binds
};

TEST(PortSearch, ScriptedOutcomesNeverPassTheTopOfThePortRange) {
  const ScriptedCase cases[] = {
      {"two in use, then another error", 40000, {Outcome::InUse, Outcome::InUse, Outcome::Denied}, 3,
       "Failed to bind to port 40002: Permission denied"},
      {"another error at the start port", 40000, {Outcome::Denied}, 1, "Failed to bind to port 40000: Permission denied"},
      {"window cut at 65535", 65500, {}, 36, "No free port found between 65500 and 65536"},
      {"start port 65535 in use", 65535, {}, 1, "No free port found between 65535 and 65536"},
      {"whole window ends at 65535", 65435, {}, 101, "No free port found between 65435 and 65536"},
      {"top port free", 65534, {Outcome::InUse, Outcome::Free}, 2, ""},
      {"port 0 in use goes on at 1", 0, {Outcome::InUse, Outcome::Free}, 2, ""},
  };
  for (const ScriptedCase& c : cases) {
    asio::io_context io;
    std::vector<std::uint32_t> tried;
    std::uint16_t real_port = 0;
    auto binder = [&](std::uint16_t port) {
      const std::size_t index = tried.size();
      tried.push_back(port);
      const Outcome outcome = index < c.outcomes.size() ? c.outcomes[index] : Outcome::InUse;
      BindResult result;
      if (outcome == Outcome::InUse) result.error = asio::error::address_in_use;
      if (outcome == Outcome::Denied) result.error = asio::error::access_denied;
      if (outcome == Outcome::Free) {
        result = bind_loopback(io.get_executor(), 0);
        real_port = result.listener->local_endpoint().port();
      }
      return result;
    };

    ServerLog log;
    StdoutCapture console;
    std::string error;
    std::optional<std::uint16_t> bound;
    try {
      bound = bind_first_free_port(c.start, binder).local_endpoint().port();
    } catch (const StartupError& e) {
      error = e.what();
    }
    const std::string text = console.Text();

    std::vector<std::uint32_t> expected_tried;
    std::vector<std::string> expected_lines;
    for (std::uint32_t i = 0; i < c.tried; ++i) {
      expected_tried.push_back(c.start + i);
      const bool in_use = i < c.outcomes.size() ? c.outcomes[i] == Outcome::InUse : true;
      if (in_use) expected_lines.push_back(in_use_line(c.start + i));
    }
    EXPECT_EQ(tried, expected_tried) << c.name;
    EXPECT_EQ(lines_of(text), expected_lines) << c.name;
    EXPECT_EQ(log.Warnings(), expected_lines) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(bound, real_port) << c.name;
    }
  }
}

// ---- Ctrl+C -----------------------------------------------------------------------

std::atomic<int> g_previous_handler_calls{0};
extern "C" void count_previous(int) { g_previous_handler_calls.fetch_add(1); }

// Installs a counting SIGINT handler, standing in for the host program's, for
// the life of the object.
class PreviousHandler {
 public:
  PreviousHandler() {
    g_previous_handler_calls = 0;
    struct sigaction action {};
    action.sa_handler = count_previous;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &saved_);
  }
  ~PreviousHandler() { ::sigaction(SIGINT, &saved_, nullptr); }

 private:
  struct sigaction saved_ {};
};

// Whether `catcher.wait()` completes within `limit`.
bool woken_within(const InterruptCatcher& catcher, std::chrono::milliseconds limit) {
  asio::io_context io;
  bool woken = false;
  asio::co_spawn(io, catcher.wait(), [&](std::exception_ptr) {
    woken = true;
    io.stop();
  });
  asio::steady_timer timer(io, limit);
  timer.async_wait([&](boost::system::error_code) { io.stop(); });
  io.run();
  return woken;
}

TEST(InterruptCatcher, TakesSigintWhileItLivesAndGivesItBackAfterwards) {
  PreviousHandler previous;
  {
    auto catcher = InterruptCatcher::install();
    EXPECT_FALSE(woken_within(*catcher, 100ms)) << "woken without a signal";
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_TRUE(woken_within(*catcher, 5000ms));
    EXPECT_EQ(g_previous_handler_calls, 0) << "the previous handler saw the caught signal";

    // A second Ctrl+C while the catcher lives is swallowed, not passed on.
    ASSERT_EQ(::raise(SIGINT), 0);
  }
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_EQ(g_previous_handler_calls, 1);

  // The unread wake-up of the first catcher does not end the next wait.
  auto next = InterruptCatcher::install();
  EXPECT_FALSE(woken_within(*next, 100ms));
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(woken_within(*next, 5000ms));
}

// Work that cannot wait (the load of the session files) asks between steps;
// asking takes nothing, so the wait that follows still sees the signal.
TEST(InterruptCatcher, ToldWithoutWaitingAndWithoutTakingTheSignal) {
  PreviousHandler previous;
  auto catcher = InterruptCatcher::install();
  EXPECT_FALSE(catcher->interrupted());
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(catcher->interrupted());
  EXPECT_TRUE(catcher->interrupted()) << "asking took the signal";
  EXPECT_TRUE(woken_within(*catcher, 5000ms));
  EXPECT_FALSE(catcher->interrupted()) << "the wait took it";
}

// ---- the stop signal ---------------------------------------------------------------

TEST(ShutdownSignal, WithoutACatcherSavesAtOnceBetweenItsConsoleLines) {
  testing::TempHome home;
  SessionStore store;
  {
    store.put(Session::create("s-1", "the task", "solo", "solo"));
  }
  asio::io_context io;
  StdoutCapture console;
  bool done = false;
  asio::co_spawn(io, shutdown_signal(store, nullptr), [&](std::exception_ptr failure) {
    EXPECT_FALSE(failure);
    done = true;
  });
  io.run_for(10s);
  EXPECT_TRUE(done);
  EXPECT_EQ(console.Text(), "\nSaving sessions before exit...\nShutdown complete.\n");
  std::ifstream file(home.sessions() / "s-1.json");
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find("\"task\": \"the task\""), std::string::npos) << text.str();
}

// One autosave task runs while serving: a file that cannot be written is
// logged once per pass, so no more often than the interval allows (a second
// task doubles the rate). A shutdown whose saves leave it unsaved ends in
// ShutdownSaveError, logs the session by id with the reason, and never says
// "Shutdown complete.".
TEST(ServeUntilStopped, OneAutosaveTaskAndAShutdownThatCannotSaveFails) {
  constexpr auto kInterval = 40ms;
  constexpr std::size_t kPassesWatched = 4;
  testing::TempHome home;
  SessionStore store;
  store.put(Session::create("blocked", "", "solo", "solo"));
  // A folder in the file's place: the rename over it fails.
  std::filesystem::create_directories(home.sessions() / "blocked.json" / "inside");
  testing::LogCapture file_log(kSessionFilesLogTarget);
  testing::LogCapture server_log(kServerLogTarget);
  PreviousHandler previous;
  auto catcher = InterruptCatcher::install();

  asio::io_context io;
  BindResult bound = bind_loopback(io.get_executor(), 0);
  ASSERT_TRUE(bound.listener) << bound.error.message();
  std::exception_ptr outcome;
  bool done = false;
  StdoutCapture console;
  const auto started = std::chrono::steady_clock::now();
  asio::co_spawn(io,
                 serve_until_stopped(std::move(*bound.listener), create_router(store), store, catcher.get(), {},
                                     kInterval),
                 [&](std::exception_ptr failure) {
                   outcome = failure;
                   done = true;
                 });
  const auto run_until = [&io](const std::function<bool()>& reached) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!reached() && std::chrono::steady_clock::now() < deadline) io.run_one_for(10ms);
    return reached();
  };

  std::vector<std::string> warnings;
  ASSERT_TRUE(run_until([&] {
    for (std::string& line : file_log.take_warnings()) warnings.push_back(std::move(line));
    return warnings.size() >= kPassesWatched;
  }));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The n-th pass of one task comes n intervals after the start at the soonest.
  EXPECT_LE(warnings.size(), static_cast<std::size_t>(elapsed / kInterval))
      << "more failures logged than one autosave task makes passes";
  for (const std::string& line : warnings) {
    EXPECT_EQ(line, "Cannot save session session_id=blocked error=Is a directory");
  }

  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_TRUE(run_until([&] { return done; }));
  file_log.take_warnings();
  std::string error;
  try {
    if (outcome) std::rethrow_exception(outcome);
  } catch (const ShutdownSaveError& failure) {
    error = failure.what();
  }
  EXPECT_EQ(error, "1 session was not saved at shutdown");
  EXPECT_EQ(server_log.take_errors(),
            std::vector<std::string>{"Session not saved at shutdown session_id=blocked reason=Is a directory"});
  EXPECT_EQ(console.Text(), "\nSaving sessions before exit...\n");
}

// ---- the console log line -----------------------------------------------------------

// A caught failure is logged at error level with its message and fields, and
// with what a std::exception says; a null pointer logs nothing.
// A batch that began before Ctrl+C is in the shutdown save whole, and its
// client gets its whole answer: its answer named what it ingests before the
// batch ran. The batch waits for the lock of a session deleted meanwhile
// while the signal comes, so a save that did not wait for it would find it
// half applied.
TEST(ServeUntilStopped, ABatchBegunBeforeCtrlCIsSavedWhole) {
  constexpr int kElements = 30;
  testing::TempHome home;
  SessionStore store;
  store.put(Session::create("gate", "", "solo", "solo"));
  PreviousHandler previous;
  auto catcher = InterruptCatcher::install();
  asio::io_context io;
  BindResult bound = bind_loopback(io.get_executor(), 0);
  ASSERT_TRUE(bound.listener) << bound.error.message();
  const std::uint16_t port = bound.listener->local_endpoint().port();
  std::exception_ptr outcome;
  bool done = false;
  asio::co_spawn(io,
                 serve_until_stopped(std::move(*bound.listener), create_router(store), store, catcher.get(), {},
                                     std::chrono::hours(1)),
                 [&](std::exception_ptr failure) {
                   outcome = failure;
                   done = true;
                 });
  const auto run_until = [&io](const std::function<bool()>& reached) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!reached() && std::chrono::steady_clock::now() < deadline) io.run_one_for(10ms);
    return reached();
  };
  const auto events_of = [&store](const std::string& id) -> std::uint64_t {
    const SessionHandle session = store.find(id);
    return session ? session->read_blocking()->event_count : 0;
  };
  const auto saved_events = [&home](const std::string& id) -> std::optional<std::uint64_t> {
    std::ifstream file(home.sessions() / (id + ".json"));
    if (!file) return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    const auto doc = parse_json(text.str());
    if (!doc || !doc->contains("event_count")) return std::nullopt;
    return (*doc)["event_count"].get<std::uint64_t>();
  };

  Json events = Json::array();
  const auto add = [&events](const char* id, int count) {
    for (int i = 0; i < count; ++i) {
      events.push_back(Json::object({{"sessionId", id}, {"hookName", "PreToolUse"}, {"toolName", "Read"}}));
    }
  };
  add("before", kElements);
  add("gate", 1);
  add("after", kElements);
  const std::string body = to_json_compact(Json::object({{"events", std::move(events)}}));
  std::optional<testing::Response> answer;
  // From the signal on (a failure reported meanwhile goes there too).
  std::optional<StdoutCapture> console;
  std::thread client([&] {
    testing::RawClient raw(port, 60s);
    if (raw.Send(raw.Request("POST", "/api/v1/ingest/batch", "Content-Type: application/json\r\n", body))) {
      answer = raw.Read();
    }
  });
  {
    const SessionHandle gate = store.find("gate");
    auto held = gate->write_blocking();
    EXPECT_TRUE(run_until([&] { return events_of("before") == kElements && gate->queued() == 1; }));
    // Gone from the store, so no save waits for its lock.
    store.remove("gate");
    console.emplace();
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_TRUE(run_until([&] { return !catcher->interrupted(); })) << "the stop signal took Ctrl+C";
    // Whatever the stop does before the batch may go on.
    io.restart();
    while (io.poll() > 0) {
    }
  }
  EXPECT_TRUE(run_until([&] { return saved_events("before").has_value(); }));
  EXPECT_EQ(saved_events("after"), std::optional<std::uint64_t>(kElements)) << "the first save found the batch whole";
  EXPECT_TRUE(run_until([&] { return done; }));
  client.join();
  EXPECT_FALSE(outcome);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->result_int(), 200);
  const Json parsed = testing::body_json(answer);
  EXPECT_EQ(parsed["eventsIngested"], 2 * kElements + 1);
  EXPECT_EQ(parsed["status"], "ok");
  EXPECT_EQ(parsed["pipeline"].size(), 2u * kElements + 1);
  // The console holds the batch's log lines too, between the two.
  const std::string text = console->Text();
  const std::size_t saving = text.find("\nSaving sessions before exit...\n");
  EXPECT_NE(saving, std::string::npos) << text;
  EXPECT_NE(text.find("\nShutdown complete.\n", saving), std::string::npos) << text;
}

TEST(LogFailure, NamesWhatAStandardExceptionSays) {
  testing::LogCapture log("morva_server::log_failure_test");
  const auto record = [&](std::exception_ptr failure) {
    log_failure(failure, "morva_server::log_failure_test", "Task failed", {{"task", "t1"}});
    return log.take_errors();
  };
  EXPECT_EQ(record(nullptr), std::vector<std::string>{});
  EXPECT_EQ(record(std::make_exception_ptr(std::runtime_error("disk gone"))),
            std::vector<std::string>{"Task failed task=t1 error=disk gone"});
  EXPECT_EQ(record(std::make_exception_ptr(42)), std::vector<std::string>{"Task failed task=t1"});
  try {
    throw std::logic_error("caught here");
  } catch (...) {
    log_failure(std::current_exception(), "morva_server::log_failure_test", "Handler failed");
  }
  EXPECT_EQ(log.take_errors(), std::vector<std::string>{"Handler failed error=caught here"});
}

TEST(ConsoleLog, ShowsTimeStampMessageAndFieldsButNoLevelOrTarget) {
  using std::chrono::system_clock;
  const auto time = system_clock::time_point(std::chrono::seconds(1709622489)) + std::chrono::microseconds(12);
  struct Case {
    const char* name;
    std::string message;
    bool colour;
    std::string expected;
  } cases[] = {
      {"plain", "Morva server started on http://127.0.0.1:3000", false,
       "2024-03-05T07:08:09.000012Z Morva server started on http://127.0.0.1:3000\n"},
      {"coloured time stamp", "m", true, "\x1b[2m2024-03-05T07:08:09.000012Z\x1b[0m m\n"},
      {"fields after the message",
       message_with_fields("Auto-created session from ingest event", {{"session_id", "s 1"}, {"agent_class", "Claude"}}),
       false, "2024-03-05T07:08:09.000012Z Auto-created session from ingest event session_id=s 1 agent_class=Claude\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(console_log_line(time, c.message, c.colour), c.expected) << c.name;
  }
  EXPECT_EQ(console_log_line(system_clock::time_point{}, "", false), "1970-01-01T00:00:00.000000Z \n");
}

TEST(ConsoleLog, ColourIsOffOnlyForANonEmptyNoColor) {
  const char* saved = std::getenv("NO_COLOR");
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  struct Case {
    const char* value;  // null: unset
    bool colour;
  } cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"0", false}};
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("NO_COLOR", c.value, 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
    EXPECT_EQ(console_colour_wanted(), c.colour) << (c.value ? c.value : "(unset)");
  }
  if (restore) {
    ::setenv("NO_COLOR", restore->c_str(), 1);
  } else {
    ::unsetenv("NO_COLOR");
  }
}

TEST(ConsoleLog, IsInstalledOncePerProcess) {
  const auto before = spdlog::default_logger();
  EXPECT_TRUE(install_console_logger());
  const auto installed = spdlog::default_logger();
  EXPECT_NE(installed, before);
  EXPECT_FALSE(install_console_logger());
  EXPECT_EQ(spdlog::default_logger(), installed);

  StdoutCapture console;
  log_event(LogLevel::Info, "some_target", "shown", {{"k", "v"}});
  spdlog::default_logger()->debug("below info: dropped");
  const std::string text = console.Text();
  EXPECT_EQ(lines_of(text).size(), 1u) << text;
  EXPECT_NE(text.find(" shown k=v\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("info"), std::string::npos) << text;
  EXPECT_EQ(text.find("some_target"), std::string::npos) << text;
}

}  // namespace
}  // namespace morva::server
