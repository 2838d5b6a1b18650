// One event delivered to many Server-Sent Events subscribers of one session,
// in process: the event published as ingest publishes it (send_live), then
// every subscriber's stream body pulled until it gives the event's frame.
// What the server does per event beside the socket writes, which are the
// same at every revision; bench/streams.sh runs it beside a baseline.
// Prints, per shape of event, the time per event and the events per second.
// Usage: stream_fanout_bench [subscribers] [seconds per shape]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "morva/model/agent_event.h"
#include "morva/model/json.h"
#include "base/run_to_completion.h"
#include "routes/stream.h"
#include "session/session_lists.h"
#include "session/store.h"

using namespace morva;
using namespace morva::server;
using Clock = std::chrono::steady_clock;

namespace {

// A tool call with a 300-byte command, as most hook events are.
AgentEvent small_event() {
  Json input = Json::object({{"command", std::string(300, 'c')}});
  return events::ToolCallStart{"root", "Bash", std::move(input), Timestamp::now()};
}

// A tool input of 1.9 MB of nested empty arrays, the largest body ingest takes.
AgentEvent large_event() {
  Json nested = Json::array();
  for (int i = 0; i < 633'000; ++i) nested.push_back(Json::array());
  return events::ToolCallStart{"root", "Bash", std::move(nested), Timestamp::now()};
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned subscribers = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 100;
  const unsigned seconds = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 3;
  SessionStore store;
  store.put(Session::create("fanout", "task", "solo", "solo"));
  std::vector<std::shared_ptr<StreamBody>> bodies;
  for (unsigned i = 0; i < subscribers; ++i) bodies.push_back(run_to_completion(open_event_stream(store, "fanout")).stream);

  struct Shape {
    const char* name;
    AgentEvent event;
  };
  Shape shapes[] = {{"a 300-byte tool call", small_event()}, {"a 1.9 MB tool input", large_event()}};
  for (const Shape& shape : shapes) {
    const auto begun = Clock::now();
    const auto until = begun + std::chrono::seconds(seconds);
    std::uint64_t events = 0, bytes = 0;
    do {
      send_live(*store.find("fanout")->read_blocking(), shape.event);
      for (auto& body : bodies) {
        BodyPoll frame = body->poll(Clock::now());
        if (frame.kind != BodyPoll::Kind::Frame) {
          std::fprintf(stderr, "a subscriber got no frame\n");
          return 1;
        }
        bytes += frame.frame.size();
      }
      ++events;
    } while (Clock::now() < until);
    const double elapsed = std::chrono::duration<double>(Clock::now() - begun).count();
    std::printf("one event delivered to %u SSE subscribers, %-22s %10.1f us/event %10.2f events/s (%.0f MiB framed)\n",
                subscribers, shape.name, elapsed * 1e6 / static_cast<double>(events),
                static_cast<double>(events) / elapsed, static_cast<double>(bytes) / (1024.0 * 1024.0));
  }
  return 0;
}
