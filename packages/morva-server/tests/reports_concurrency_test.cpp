// The audit and analytics routes through the real route table on four
// threads while a writer inserts sessions and changes their statuses. Meant
// to run clean under ThreadSanitizer as well; here it checks that every
// overview is one consistent snapshot.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "morva/model/json.h"
#include "routes/app_state.h"
#include "routes/routes.h"
#include "http/http_service.h"

namespace morva::server {
namespace {

constexpr int kReaders = 4;
constexpr int kWrites = 400;
constexpr int kOverlapRounds = 20;

TEST(ReportsConcurrency, ReadersSeeWholeSnapshotsWhileAWriterChangesTheStore) {
  SessionStore store;
  HttpService service(create_router(store), OriginPolicy::for_port(3000));
  auto call = [&](const std::string& path) {
    HttpRequest request = make_request(HttpMethod::Get, path);
    request.headers.add("Host", "127.0.0.1:3000");
    HttpResponse response = handle_blocking(service, std::move(request));
    EXPECT_EQ(response.status, 200) << path;
    return Json::parse(response.body);
  };

  std::atomic<bool> done{false};
  std::atomic<int> overviews{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      // At least a few rounds each, then until the writer has finished.
      for (int round = 0; round < 5 || !done.load(); ++round) {
        Json overview = call("/api/v1/analytics/overview");
        EXPECT_LE(overview["completed"].get<std::uint64_t>() + overview["running"].get<std::uint64_t>(),
                  overview["total_sessions"].get<std::uint64_t>());
        overviews.fetch_add(1);
        // Sessions are only ever added here: health rows read first can never
        // outnumber the token rows (one per session) read after them.
        Json health = call("/api/v1/analytics/health");
        Json tokens = call("/api/v1/analytics/tokens");
        EXPECT_LE(health["health_trend"].size(), tokens["tokens"].size());
        Json events = call("/api/v1/sessions/s" + std::to_string(round % 50 + r) + "/audit");
        if (!events.contains("error")) {
          EXPECT_EQ(events["count"], events["events"].size());
        }
        call("/api/v1/sessions/s" + std::to_string(round % 50) + "/audit/report");
      }
    });
  }

  // Writes go on until the readers have made a good number of rounds, so the
  // two sides overlap however the threads are scheduled.
  for (int i = 0; i < kWrites || overviews.load() < kReaders * kOverlapRounds; ++i) {
    std::string id = "s" + std::to_string(i % 60);
    const SessionHandle found = store.find(id);
    if (!found) {
      Session session = Session::create(id, "task", "claude-code", "solo");
      session.events.push_back(events::OutputDelta{"a", "x", Timestamp{i, 0}});
      store.put(std::move(session));
    } else {
      auto held = found->write_blocking();
      Session& session = *held;
      session.status = static_cast<SessionStatus>(i % 6);
      // Bounded like ingest's list, so a long run does not grow without end.
      if (session.events.size() < 50) session.events.push_back(events::OutputDelta{"a", "y", Timestamp{i, 0}});
      if (i % 3 == 0) session.health_score = HealthScore{id, 0.5, {}, HealthTrend::Stable};
    }
  }
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_GE(overviews.load(), kReaders * 5);

  Json final_overview = call("/api/v1/analytics/overview");
  EXPECT_EQ(final_overview["total_sessions"], 60);
}

}  // namespace
}  // namespace morva::server
