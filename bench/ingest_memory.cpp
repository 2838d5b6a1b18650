// Memory of a full store: posts `per_id` events of the realistic session stream (the request
// templates of bench/ingest.sh, one envelope a line, "@SID@" for the id) to
// each of `ids` sessions through the route table, on `threads` threads, then
// prints the kept events the ingest status reports and the resident set; then
// the same number of events again. With the road "batch", the same events go
// as batches of kBatchEvents for one session each (as bench/ingest.sh's batch
// load sends them): that road keeps a signal map per event and runs the
// detectors on every kept one, so its sessions keep the most outputs and
// findings.
// Usage: ingest_memory <templates> [ids] [per_id] [threads] [event|batch]
#include <charconv>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "routes/app_state.h"
#include "routes/routes.h"
#include "http/http_service.h"

namespace asio = boost::asio;
using namespace morva::server;

namespace {

unsigned argument(int argc, char** argv, int index, unsigned fallback) {
  if (argc <= index) return fallback;
  std::string_view text = argv[index];
  unsigned value = fallback;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

HttpRequest request(const std::string& target, std::string body) {
  HttpRequest r = make_request(target == "/api/v1/ingest/status" ? HttpMethod::Get : HttpMethod::Post, target,
                               std::move(body));
  r.headers.add("Host", "127.0.0.1:3000");
  r.headers.add("Content-Type", "application/json");
  return r;
}

// Elements of one batch on the batch road.
constexpr unsigned kBatchEvents = 50;

// Each worker posts the events of its own ids, one id after another in
// fixture order, so every id gets exactly `per_id` events.
void post_round(const HttpService& service, const std::vector<std::string>& templates, unsigned ids, unsigned per_id,
                unsigned threads, unsigned round, bool batches) {
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (unsigned id = t; id < ids; id += threads) {
        const std::string sid = "m-" + std::to_string(id);
        std::string batch;
        for (unsigned n = 0; n < per_id; ++n) {
          std::string body = templates[(round * per_id + n) % templates.size()];
          for (auto at = body.find("@SID@"); at != std::string::npos; at = body.find("@SID@", at)) {
            body.replace(at, 5, sid);
          }
          if (batches) {
            batch += batch.empty() ? "{\"agentClass\":\"claude-code\",\"events\":[" : ",";
            batch += body;
            if ((n + 1) % kBatchEvents != 0 && n + 1 != per_id) continue;
            body = std::move(batch) + "]}";
            batch.clear();
          }
          HttpResponse answer =
              handle_blocking(service, request(batches ? "/api/v1/ingest/batch" : "/api/v1/ingest/event", std::move(body)));
          if (answer.status != 200) std::fprintf(stderr, "status %d\n", answer.status);
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ingest_memory <templates> [ids] [per_id] [threads]\n");
    return 2;
  }
  std::vector<std::string> templates;
  std::ifstream in(argv[1]);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) templates.push_back(line);
  }
  const unsigned ids = argument(argc, argv, 2, 1000);
  const unsigned per_id = argument(argc, argv, 3, 1000);
  const unsigned threads = argument(argc, argv, 4, 4);
  const bool batches = argc > 5 && std::string_view(argv[5]) == "batch";
  const SessionStore store;
  const HttpService service(create_router(store), OriginPolicy::for_port(3000));

  std::printf("start: resident %.1f MiB\n", resident_kib() / 1024.0);
  for (unsigned round = 0; round < 2; ++round) {
    post_round(service, templates, ids, per_id, threads, round, batches);
    HttpResponse status = handle_blocking(service, request("/api/v1/ingest/status", ""));
    constexpr double kMiB = 1024.0 * 1024.0;
    std::printf("after %u events to each of %u ids: resident %.1f MiB; kept events hold %.1f of %.0f MiB, "
                "observations and prompts %.1f of %.0f MiB; %s\n",
                (round + 1) * per_id, ids, resident_kib() / 1024.0, store.kept_memory().held() / kMiB,
                store.kept_memory().budget() / kMiB, store.kept_output_memory().held() / kMiB,
                store.kept_output_memory().budget() / kMiB, status.body.c_str());
    std::fflush(stdout);
  }
  return 0;
}
