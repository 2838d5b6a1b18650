// A server with the real route table over a store the tests fill through
// standard input, so live streams can be tested and measured without the
// ingest routes. Never part of the Python module.
//
//   create ID                 a new session ID                      -> "ok"
//   publish ID N [BYTES]      N output_delta events whose text is the
//                             session's next sequence numbers (from 1),
//                             padded with "x" to BYTES characters   -> "ok"
//   unwritable ID             one event that cannot be written      -> "ok"
//   delete ID | replace ID    remove the session / put a new record  -> "ok"
//   receivers ID              -> "receivers N" (subscribed streams)
//   pace ID RATE SECONDS      publish RATE events a second for SECONDS
//                             in the background -> "paced N" when done
//   live                      -> "live HELD STALLS": what the live account
//                             holds (bytes) and the streams stalled now
//
// Prints "port N" once it listens; SIGINT, SIGTERM or SIGHUP stop it the way
// they stop `serve`. Besides the real routes it answers two of its own:
//
//   GET /test/slow            waits until `release` (or 60 s), then {"slow":true}
//   POST /test/echo           the JSON body as it was read
//   GET /test/large?bytes=N   a JSON string of N bytes in all ("xxx...")
//
//   running                   -> "running N" (slow requests waiting now)
//   peak                      -> "peak N" (most slow requests waiting at once)
//   release                   lets every waiting slow request answer -> "ok"
//
// Arguments, all optional, shorten the connection time limits (milliseconds):
// --header-ms N, --body-ms N, --write-ms N; and shrink the budgets of answers
// not yet read (bytes): --answer-budget N, --connection-answer-budget N, of
// request bodies held: --body-budget N, and the live account: --live-budget N.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "morva/model/agent_event.h"
#include "routes/app_state.h"
#include "session/live_events.h"
#include "routes/routes.h"
#include "morva/server/console.h"
#include "http/http_server.h"
#include "app/interrupt.h"
#include "app/start_server.h"

namespace {

using namespace morva;
using namespace morva::server;
namespace asio = boost::asio;

// The slow route's waiters, counted so tests can see how many handlers run
// at once; `release` wakes them all.
std::mutex g_slow_mutex;
std::size_t g_slow_running = 0;
std::size_t g_slow_peak = 0;
std::vector<std::shared_ptr<asio::steady_timer>> g_slow_waiters;

asio::awaitable<Json> slow_route() {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::seconds(60));
  {
    std::lock_guard lock(g_slow_mutex);
    ++g_slow_running;
    g_slow_peak = std::max(g_slow_peak, g_slow_running);
    g_slow_waiters.push_back(timer);
  }
  struct Leave {
    ~Leave() {
      std::lock_guard lock(g_slow_mutex);
      --g_slow_running;
    }
  } leave;
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return Json{{"slow", true}};
}

void release_slow() {
  std::lock_guard lock(g_slow_mutex);
  for (auto& timer : g_slow_waiters) {
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
  g_slow_waiters.clear();
}

std::mutex g_sequence_mutex;
std::map<std::string, std::uint64_t> g_sequences;

void reply(const std::string& line) { write_console_line(line); }

AgentEvent numbered_event(std::uint64_t number, std::size_t bytes) {
  std::string text = std::to_string(number);
  if (text.size() < bytes) text += std::string(bytes - text.size(), 'x');
  return events::OutputDelta{"fixture", std::move(text), Timestamp::now()};
}

// Sends `count` events on the session's channel; false when it is unknown.
bool publish(const SessionStore& store, const std::string& id, std::uint64_t count, std::size_t bytes) {
  const SessionHandle found = store.find(id);
  if (!found) return false;
  auto session = found->read_blocking();
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t number;
    {
      std::lock_guard lock(g_sequence_mutex);
      number = ++g_sequences[id];
    }
    session->events_tx.send(numbered_event(number, bytes));
  }
  return true;
}

void pace(SessionStore store, std::string id, double rate, double seconds) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto total = static_cast<std::uint64_t>(rate * seconds);
  std::uint64_t sent = 0;
  while (sent < total) {
    // Catch up with the schedule in one go, then sleep to the next tick: the
    // rate holds even when one sleep overshoots.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const auto due = std::min(total, static_cast<std::uint64_t>(elapsed * rate) + 1);
    if (due > sent) {
      if (!publish(store, id, due - sent, 0)) break;
      sent = due;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  reply("paced " + std::to_string(sent));
}

void command_loop(SessionStore store) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb, id;
    words >> verb >> id;
    if (verb == "create") {
      store.put(Session::create(id, "fixture task", "solo", "solo"));
      reply("ok");
    } else if (verb == "publish") {
      std::uint64_t count = 0;
      std::size_t bytes = 0;
      words >> count >> bytes;
      reply(publish(store, id, count, bytes) ? "ok" : "unknown");
    } else if (verb == "unwritable") {
      if (const SessionHandle found = store.find(id)) {
        // Structured content holding a string has no JSON form.
        found->read_blocking()->events_tx.send(
            events::MessageSent{"fixture", {}, MessageContent{content::Structured{Json("text")}}, Timestamp::now()});
      }
      reply("ok");
    } else if (verb == "delete") {
      store.remove(id);
      reply("ok");
    } else if (verb == "replace") {
      store.put(Session::create(id, "replacement", "solo", "solo"));
      reply("ok");
    } else if (verb == "receivers") {
      const SessionHandle found = store.find(id);
      reply("receivers " + std::to_string(found ? found->read_blocking()->events_tx.receiver_count() : 0));
    } else if (verb == "live") {
      // No id: the word read as one is the end of the line.
      const auto& account = live_event_account();
      reply("live " + std::to_string(account->held()) + " " + std::to_string(account->stalls()));
    } else if (verb == "running" || verb == "peak") {
      std::lock_guard lock(g_slow_mutex);
      reply(verb + " " + std::to_string(verb == "running" ? g_slow_running : g_slow_peak));
    } else if (verb == "release") {
      release_slow();
      reply("ok");
    } else if (verb == "pace") {
      double rate = 0, seconds = 0;
      words >> rate >> seconds;
      std::thread(pace, store, id, rate, seconds).detach();
    } else if (!verb.empty()) {
      reply("unknown command " + verb);
    }
  }
}

asio::awaitable<void> life(SessionStore store, ServeOptions options) {
  auto executor = co_await asio::this_coro::executor;
  BindResult bound = bind_loopback(executor, 0);
  if (!bound.listener) throw std::runtime_error("bind: " + bound.error.message());
  reply("port " + std::to_string(bound.listener->local_endpoint().port()));
  std::unique_ptr<InterruptCatcher> interrupts = InterruptCatcher::install();
  Router router = create_router(store);
  router.get("/test/slow", slow_route);
  router.post("/test/echo", [](JsonBody body) { return body.value; });
  router.get("/test/large", [](QueryMap query) {
    const std::string* bytes = query.find("bytes");
    std::size_t size = std::max<std::size_t>(2, bytes ? std::stoull(*bytes) : 2);
    return json_text_response('"' + std::string(size - 2, 'x') + '"');
  });
  co_await serve_until_stopped(std::move(*bound.listener), std::move(router), store, interrupts.get(), options);
}

}  // namespace

ServeOptions options_from(int argc, char** argv) {
  ServeOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    const long long number = std::stoll(argv[i + 1]);
    std::chrono::milliseconds value{number};
    if (name == "--header-ms") options.header_timeout = value;
    if (name == "--body-ms") options.body_timeout = value;
    if (name == "--write-ms") options.write_timeout = value;
    if (name == "--answer-budget") options.answer_budget = static_cast<std::size_t>(number);
    if (name == "--connection-answer-budget") options.connection_answer_budget = static_cast<std::size_t>(number);
    if (name == "--body-budget") options.body_budget = static_cast<std::size_t>(number);
    if (name == "--live-budget") live_event_account()->set_budget(static_cast<std::uint64_t>(number));
  }
  return options;
}

int main(int argc, char** argv) {
  SessionStore store;
  const ServeOptions options = options_from(argc, argv);
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, life(store, options), [&](std::exception_ptr outcome) {
    failure = outcome;
    io.stop();
  });
  std::thread(command_loop, store).detach();
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
    workers.emplace_back([&io] { io.run(); });
  }
  io.run();
  for (auto& worker : workers) worker.join();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      std::cerr << error.what() << "\n";
    }
    return 1;
  }
  std::_Exit(0);  // the command thread may still block on standard input
}
