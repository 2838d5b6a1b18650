// The session routes through the real route table: what the extraction layer
// hands the handlers and what reaches the client.
#include <gtest/gtest.h>

#include <string>

#include "routes/app_state.h"
#include "routes/routes.h"
#include "http/http_service.h"
#include "session/store.h"
#include "views/sessions.h"
#include "held_sessions.h"
#include "temp_home.h"

namespace morva::server {
namespace {

class SessionRoutes : public ::testing::Test {
 protected:
  SessionRoutes() : service_(create_router(store_), OriginPolicy::for_port(3000)) {}

  HttpResponse Call(HttpMethod method, const std::string& target, std::string body = {},
                    const char* content_type = nullptr) {
    HttpRequest request = make_request(method, target, std::move(body));
    request.headers.add("Host", "127.0.0.1:3000");
    if (content_type) request.headers.add("Content-Type", content_type);
    return handle_blocking(service_, std::move(request));
  }
  std::string Answer(HttpMethod method, const std::string& target, std::string body = {},
                     const char* content_type = nullptr) {
    HttpResponse response = Call(method, target, std::move(body), content_type);
    EXPECT_EQ(response.status, 200) << target;
    const std::string* type = response.headers.find("content-type");
    EXPECT_TRUE(type && *type == "application/json") << target;
    return response.body;
  }
  void Add(std::string id, Timestamp created) {
    Session s = Session::create(std::move(id), "task", "solo", "solo");
    s.created_at = created;
    store_.put(std::move(s));
  }

  testing::TempHome home_;  // deletion looks for files
  SessionStore store_;
  HttpService service_;
};

TEST_F(SessionRoutes, ListIgnoresTheQueryString) {
  EXPECT_EQ(Answer(HttpMethod::Get, "/api/v1/sessions"), R"({"sessions":[],"total":0})");
  Add("old", Timestamp{1000, 0});
  Add("new", Timestamp{2000, 0});
  const std::string plain = Answer(HttpMethod::Get, "/api/v1/sessions");
  EXPECT_LT(plain.find(R"("id":"new")"), plain.find(R"("id":"old")"));
  EXPECT_EQ(Answer(HttpMethod::Get, "/api/v1/sessions?limit=1&offset=5&limit=2"), plain);
  EXPECT_EQ(Answer(HttpMethod::Get, "/api/v1/sessions?limit=abc"), plain);
}

TEST_F(SessionRoutes, ListIsTheCompactTextOfTheJsonForm) {
  Add("plain", Timestamp{1000, 0});
  Add("q\"\n\xc3\xa9", Timestamp{1000, 5});
  {
    auto map = store_.find("plain")->write_blocking();
    Session& s = *map;
    s.health_score = HealthScore{"root", 0.9186046511627907, HealthDimensions{}, HealthTrend::Stable};
    s.model_name = "m";
  }
  EXPECT_EQ(Answer(HttpMethod::Get, "/api/v1/sessions"), to_json_compact(session_list_json(testing::HeldSessions(store_))));
}

TEST_F(SessionRoutes, DetailAndAnalysisNotFoundEchoTheDecodedId) {
  EXPECT_EQ(Answer(HttpMethod::Get, "/api/v1/sessions/a%20b"),
            R"({"error":"session not found","id":"a b"})");
  EXPECT_EQ(Answer(HttpMethod::Get, "/api/v1/sessions/nope/analysis"),
            R"({"error":"session not found","id":"nope"})");
  Add("a b", Timestamp{0, 0});
  EXPECT_NE(Answer(HttpMethod::Get, "/api/v1/sessions/a%20b").find(R"("id":"a b")"),
            std::string::npos);
  EXPECT_NE(Answer(HttpMethod::Get, "/api/v1/sessions/a%20b/analysis").find(R"("session_id":"a b")"),
            std::string::npos);
}

TEST_F(SessionRoutes, ManualCreationIsRefusedWhateverTheBody) {
  const std::string refusal =
      R"({"dashboard":"Open http://127.0.0.1:3000 to see auto-detected sessions.",)"
      R"("error":"Manual session creation is disabled.",)"
      R"("how":"Just use Claude Code, LangGraph, CrewAI, or any agent normally.",)"
      R"("message":"Sessions are created automatically when you use your AI agent."})";
  EXPECT_EQ(Answer(HttpMethod::Post, "/api/v1/sessions"), refusal);
  EXPECT_EQ(Answer(HttpMethod::Post, "/api/v1/sessions", R"({"task":"x"})", "application/json"),
            refusal);
  EXPECT_EQ(Answer(HttpMethod::Post, "/api/v1/sessions", "{not json", "application/json"), refusal);
  EXPECT_EQ(Answer(HttpMethod::Post, "/api/v1/sessions", "hello", "text/plain"), refusal);
  EXPECT_EQ(Answer(HttpMethod::Get, "/api/v1/sessions"), R"({"sessions":[],"total":0})");
}

TEST_F(SessionRoutes, CheckpointsPauseResumeAndDeletion) {
  const std::string checkpoints = R"({"checkpoints":[],"message":"Checkpoints not yet persisted to API"})";
  EXPECT_EQ(Answer(HttpMethod::Get, "/api/v1/sessions/nope/checkpoints"), checkpoints);
  EXPECT_EQ(Answer(HttpMethod::Post, "/api/v1/sessions/nope/pause"), R"({"error":"session not found"})");
  EXPECT_EQ(Answer(HttpMethod::Post, "/api/v1/sessions/nope/resume"), R"({"error":"session not found"})");

  Add("s1", Timestamp{0, 0});
  EXPECT_EQ(Answer(HttpMethod::Get, "/api/v1/sessions/s1/checkpoints"), checkpoints);
  // Nothing consumes the control channel of a session made by the system.
  EXPECT_EQ(Answer(HttpMethod::Post, "/api/v1/sessions/s1/pause", "ignored", "text/plain"),
            R"({"paused":"s1","status":"channel_full"})");
  EXPECT_EQ(Answer(HttpMethod::Post, "/api/v1/sessions/s1/resume"),
            R"({"resumed":"s1","status":"channel_full"})");
  EXPECT_NE(Answer(HttpMethod::Get, "/api/v1/sessions/s1").find(R"("status":"pending")"),
            std::string::npos);

  EXPECT_EQ(Answer(HttpMethod::Delete, "/api/v1/sessions/s1"), R"({"deleted":"s1"})");
  EXPECT_EQ(Answer(HttpMethod::Delete, "/api/v1/sessions/s1"), R"({"deleted":"s1"})");
  EXPECT_EQ(Answer(HttpMethod::Get, "/api/v1/sessions/s1"), R"({"error":"session not found","id":"s1"})");
  EXPECT_EQ(Answer(HttpMethod::Get, "/api/v1/sessions"), R"({"sessions":[],"total":0})");

  EXPECT_EQ(Call(HttpMethod::Put, "/api/v1/sessions/s1").status, 405);
  EXPECT_EQ(Call(HttpMethod::Get, "/api/v1/sessions/s1/pause").status, 405);
}

TEST_F(SessionRoutes, AStreamOfADeletedSessionEndsAndStaysEnded) {
  Add("s1", Timestamp{0, 0});
  HttpResponse stream = Call(HttpMethod::Get, "/api/v1/sessions/s1/stream");
  ASSERT_EQ(stream.status, 200);
  ASSERT_TRUE(stream.stream);
  auto next = [&] { return stream.stream->poll(StreamBody::Clock::now()).kind; };
  EXPECT_EQ(next(), BodyPoll::Kind::Pending);

  EXPECT_EQ(Answer(HttpMethod::Delete, "/api/v1/sessions/s1"), R"({"deleted":"s1"})");
  EXPECT_EQ(next(), BodyPoll::Kind::End);
  // A new session under the same id (as ingest makes one) is another channel.
  Add("s1", Timestamp{1, 0});
  store_.find("s1")->read_blocking()->events_tx.send(events::Started{"root", "again", Timestamp{2, 0}});
  EXPECT_EQ(next(), BodyPoll::Kind::End);
}

}  // namespace
}  // namespace morva::server
