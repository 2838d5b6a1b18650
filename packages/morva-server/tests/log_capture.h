// The events logged under one target while the object lives, for tests that
// check what the server warns about.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace morva::server::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view target) : target_(target) {
    spdlog::drop(target_);
    auto logger = std::make_shared<spdlog::logger>(target_, sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
  }
  ~LogCapture() { spdlog::drop(target_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every event must be a warning; returns their texts and forgets them.
  std::vector<std::string> take_warnings() { return take(spdlog::level::warn); }
  // The same for errors.
  std::vector<std::string> take_errors() { return take(spdlog::level::err); }
  // The errors among events of any level; forgets them all.
  std::vector<std::string> take_errors_among_others() {
    std::vector<std::string> out;
    for (const auto& event : sink_->last_raw()) {
      if (event.level == spdlog::level::err) out.emplace_back(event.payload.data(), event.payload.size());
    }
    forget();
    return out;
  }

 private:
  std::vector<std::string> take(spdlog::level::level_enum level) {
    std::vector<std::string> out;
    for (const auto& event : sink_->last_raw()) {
      EXPECT_EQ(event.level, level);
      out.emplace_back(event.payload.data(), event.payload.size());
    }
    forget();
    return out;
  }

  void forget() {
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(kKept);
    spdlog::get(target_)->sinks() = {sink_};
  }

  static constexpr std::size_t kKept = 1000;
  std::string target_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(kKept);
};

}  // namespace morva::server::testing
