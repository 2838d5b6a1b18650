// Session ids are bounded on every road that names a session to store: a
// longer id is refused with a JSON 400 and stores nothing, one at the bound is
// stored and can be deleted through the API, and a saved file holding a
// longer one is left alone, unloaded.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/run_to_completion.h"
#include "ingest_server.h"
#include "log_capture.h"
#include "session/files.h"
#include "session/session_lists.h"
#include "temp_home.h"

namespace morva::server {
namespace {

namespace fs = std::filesystem;
using testing::IngestServer;

std::string repeat(const std::string& piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

struct IdCase {
  const char* name;
  std::string id;
  bool accepted;
};

std::vector<IdCase> id_cases() {
  const std::size_t limit = kMaxSessionIdBytes;
  return {
      {"empty", "", true},
      {"an agent's UUID", "0f8e4c52-6a1d-4b7e-9c3a-2d5f8e1b7a90", true},
      {"at the limit", std::string(limit, 'a'), true},
      {"one byte over", std::string(limit + 1, 'a'), false},
      {"a two-byte character ending at the limit", std::string(limit - 2, 'a') + "é", true},
      {"a two-byte character crossing the limit", std::string(limit - 1, 'a') + "é", false},
      {"four-byte characters filling the limit", repeat("😀", limit / 4), true},
      {"four-byte characters one past it", repeat("😀", limit / 4) + "x", false},
  };
}

// Every byte percent-encoded: the longest path a client may send for the id.
std::string encoded(const std::string& id) {
  std::string out;
  for (unsigned char c : id) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    out += hex;
  }
  return out;
}

const std::string kRefusal = R"({"error":"session id is longer than )" + std::to_string(kMaxSessionIdBytes) + R"( bytes"})";

Json event_of(const std::string& id) {
  return Json{{"hookName", "UserPromptSubmit"}, {"sessionId", id}, {"payload", {{"prompt", "hello"}}}};
}

TEST(SessionIds, EveryIngestRoadRefusesALongerIdAndStoresNothing) {
  struct Road {
    const char* name;
    const char* path;
    Json (*body)(const std::string& id);
    bool creates;  // an accepted body makes the session
  };
  const Road roads[] = {
      {"event", "/api/v1/ingest/event", event_of, true},
      // An ordinary element before the one named: the batch is refused whole.
      {"batch", "/api/v1/ingest/batch",
       [](const std::string& id) {
         return Json{{"events", Json::array({event_of("ordinary"), event_of(id)})}};
       },
       true},
      {"transcript", "/api/v1/ingest/transcript",
       [](const std::string& id) {
         return Json{{"sessionId", id}, {"totalInputTokens", 5}, {"totalOutputTokens", 7}, {"models", {"m"}}};
       },
       false},
  };
  testing::TempHome home;
  for (const Road& road : roads) {
    for (const IdCase& c : id_cases()) {
      IngestServer server;
      const HttpResponse answer = server.Post(road.path, to_json_compact(road.body(c.id)));
      if (c.accepted) {
        EXPECT_EQ(answer.status, 200) << road.name << ", " << c.name << ": " << answer.body.substr(0, 200);
        EXPECT_EQ(server.WithSession(c.id, [](const Session* s) { return s != nullptr; }), road.creates)
            << road.name << ", " << c.name;
      } else {
        EXPECT_EQ(answer.status, 400) << road.name << ", " << c.name;
        EXPECT_EQ(answer.body, kRefusal) << road.name << ", " << c.name;
        EXPECT_EQ(server.SessionCount(), 0u) << road.name << ", " << c.name << ": nothing stored";
      }
    }
  }
}

// The empty id's path is the one that ends in the slash.
TEST(SessionIds, ASessionOfAnyAcceptedIdIsReadAndDeletedThroughTheApi) {
  testing::TempHome home;
  for (const IdCase& c : id_cases()) {
    if (!c.accepted) continue;
    IngestServer server;
    ASSERT_EQ(server.Post("/api/v1/ingest/event", to_json_compact(event_of(c.id))).status, 200) << c.name;
    const auto send = [&](HttpMethod method) {
      HttpRequest request = make_request(method, "/api/v1/sessions/" + encoded(c.id));
      request.headers.add("Host", "127.0.0.1:3000");
      return handle_blocking(server.service(), std::move(request));
    };
    const HttpResponse read = send(HttpMethod::Get);
    EXPECT_EQ(read.status, 200) << c.name;
    const Json detail = parse_json(read.body).value_or(Json());
    EXPECT_EQ(detail.value("id", Json()), Json(c.id)) << c.name << ": " << read.body.substr(0, 200);
    EXPECT_FALSE(detail.contains("error")) << c.name;
    const HttpResponse deleted = send(HttpMethod::Delete);
    EXPECT_EQ(deleted.status, 200) << c.name << ": " << deleted.body.substr(0, 200);
    EXPECT_EQ(parse_json(deleted.body).value_or(Json()), (Json{{"deleted", c.id}})) << c.name;
    EXPECT_EQ(server.SessionCount(), 0u) << c.name;
  }
}

// A file written before ids were bounded, or by hand: its session could be
// neither deleted nor refused, so it is not loaded, and the file stays as it
// was through the load and the saves after it.
TEST(SessionIds, AFileOfALongerIdIsSkippedAndLeftAsItIs) {
  testing::TempHome home;
  fs::create_directories(home.sessions());
  const std::string longer(kMaxSessionIdBytes + 1, 'x');
  const std::string text = R"({"id": ")" + longer + R"(", "task": "t"})";
  std::ofstream(home.sessions() / "old.json", std::ios::binary) << text;
  std::ofstream(home.sessions() / "fits.json", std::ios::binary)
      << R"({"id": ")" + std::string(kMaxSessionIdBytes, 'y') + R"(", "task": "t"})";

  testing::LogCapture log(kSessionFilesLogTarget);
  SessionStore store;
  EXPECT_EQ(run_to_completion(load_sessions(store)), 1u);
  EXPECT_EQ(store.find(longer), nullptr);
  EXPECT_NE(store.find(std::string(kMaxSessionIdBytes, 'y')), nullptr);
  EXPECT_EQ(log.take_warnings(),
            (std::vector<std::string>{"Skipped session file file=old.json reason=session id longer than " +
                                      std::to_string(kMaxSessionIdBytes) + " bytes"}));
  run_to_completion(save_sessions(store));
  std::ifstream in(home.sessions() / "old.json", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

}  // namespace
}  // namespace morva::server
