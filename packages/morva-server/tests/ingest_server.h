// A server state behind the real route table for ingest tests: a fixed clock,
// a private environment, log capture under the ingest target, and helpers
// that post bodies one by one or many at once from several threads.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "ingest/process_event.h"
#include "ingest/rule_set.h"
#include "routes/app_state.h"
#include "routes/routes.h"
#include "http/http_service.h"

namespace morva::server::testing {

// Runs one coroutine to its end on a private loop and returns its value.
template <class T>
T run_sync(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(work)); },
      [](std::exception_ptr error) { EXPECT_FALSE(error); });
  io.run();
  return std::move(*out);
}

inline const Timestamp kTestNow = Timestamp::from_civil(2026, 3, 4, 5, 6, 7, 0);

inline std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline Json parse_or_fail(const std::string& text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text.substr(0, 300);
  return parsed.value_or(Json());
}

// The events logged under the ingest target while the object lives.
class IngestLog {
 public:
  IngestLog() {
    spdlog::drop(std::string(kIngestLogTarget));
    auto logger = std::make_shared<spdlog::logger>(std::string(kIngestLogTarget), sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
  }
  ~IngestLog() { spdlog::drop(std::string(kIngestLogTarget)); }
  IngestLog(const IngestLog&) = delete;
  IngestLog& operator=(const IngestLog&) = delete;

  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& event : sink_->last_raw()) {
      EXPECT_EQ(event.level, spdlog::level::info);
      out.emplace_back(event.payload.data(), event.payload.size());
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100'000);
};

class IngestServer {
 public:
  explicit IngestServer(std::map<std::string, std::string> env = {})
      : state_(make_state(std::move(env))), service_(create_router(state_), OriginPolicy::for_port(3000)) {}

  HttpRequest Request(const std::string& path, std::string body, const char* content_type = "application/json") const {
    HttpRequest request = make_request(HttpMethod::Post, path, std::move(body));
    request.headers.add("Host", "127.0.0.1:3000");
    if (content_type) request.headers.add("Content-Type", content_type);
    return request;
  }

  HttpResponse Post(const std::string& path, std::string body, const char* content_type = "application/json") {
    return handle_blocking(service_, Request(path, std::move(body), content_type));
  }

  // Posts a JSON body and expects 200 with a JSON answer.
  Json PostJson(const std::string& path, const Json& body) {
    HttpResponse response = Post(path, to_json_compact(body));
    EXPECT_EQ(response.status, 200) << path << " " << response.body.substr(0, 300);
    return parse_or_fail(response.body);
  }
  Json Event(const Json& envelope) { return PostJson("/api/v1/ingest/event", envelope); }

  // Every request handled at once on `threads` threads; answers in request order.
  std::vector<HttpResponse> PostAll(std::vector<HttpRequest> requests, int threads = 4) {
    boost::asio::io_context io;
    std::vector<HttpResponse> answers(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      boost::asio::co_spawn(io, service_.handle(std::move(requests[i])),
                            [&answers, i](std::exception_ptr error, HttpResponse response) {
                              EXPECT_FALSE(error);
                              answers[i] = std::move(response);
                            });
    }
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back([&io] { io.run(); });
    for (auto& thread : pool) thread.join();
    return answers;
  }

  // Calls `look` with the session of `id` (null when there is none) under the read lock.
  template <class F>
  auto WithSession(const std::string& id, F look) {
    const SessionHandle found = state_->sessions.find(id);
    if (!found) return look(nullptr);
    auto session = found->read_blocking();
    return look(&*session);
  }
  std::size_t SessionCount() { return state_->sessions.size(); }

  void ChangeConfig(const std::function<void(HarnessConfig&)>& change) {
    auto config = state_->harness_config->write_blocking();
    change(*config);
  }

  const std::shared_ptr<AppState>& state() const { return state_; }
  const HttpService& service() const { return service_; }

 private:
  static std::shared_ptr<AppState> make_state(std::map<std::string, std::string> env) {
    auto state = std::make_shared<AppState>();
    auto sources = std::make_shared<IngestSources>();
    sources->now = [] { return kTestNow; };
    sources->env = [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    state->ingest_sources = std::move(sources);
    return state;
  }

  std::shared_ptr<AppState> state_;
  HttpService service_;
};

// The loop finding the test detectors report.
inline Detection loop_finding(std::string message, std::string tool) {
  Detection d;
  d.message = std::move(message);
  d.evidence = evidence::Loop{std::move(tool), 4};
  d.severity = Severity::Warning;
  d.confidence = 0.5;
  return d;
}

// A detector with one fixed finding on every pass.
class OneFinding : public Detector {
 public:
  std::string_view name() const override { return "one"; }
  std::string_view description() const override { return "one finding"; }
  std::vector<Detection> detect_signals(std::string_view, const SignalList&) override {
    return {loop_finding("found", "t")};
  }
};

// A strategy that deletes a session the first time it is asked, as a DELETE
// from another client would while a detection pass runs (no lock is held
// while strategies run).
class Deleter : public Strategy {
 public:
  Deleter(SessionStore store, std::string id) : store_(std::move(store)), id_(std::move(id)) {}
  std::string_view name() const override { return "deleter"; }
  std::uint32_t priority() const override { return 1; }
  std::optional<StrategyResult> apply(const Detection&) override {
    if (!done_.exchange(true)) store_.remove(id_);
    return std::nullopt;
  }

 private:
  SessionStore store_;
  std::string id_;
  std::atomic<bool> done_{false};
};

// Rules of one finding whose strategy deletes session `id` on the first pass.
inline RuleSetSource deleting_rules(SessionStore store, std::string id) {
  auto deleter = std::make_shared<Deleter>(std::move(store), std::move(id));
  return [deleter](const std::string&, const HarnessConfigHandle&) -> boost::asio::awaitable<HarnessRegistry> {
    HarnessRegistry registry;
    registry.register_detector(std::make_shared<OneFinding>());
    registry.register_strategy(deleter);
    co_return registry;
  };
}

// One realistic session as the hook scripts post it, 16 events.
inline std::vector<Json> stream_a() {
  const std::filesystem::path path = std::filesystem::path(MORVA_SERVER_FIXTURES) / "ingest" / "stream_a.json";
  Json all = parse_or_fail(read_text_file(path));
  return all.get<std::vector<Json>>();
}

}  // namespace morva::server::testing
