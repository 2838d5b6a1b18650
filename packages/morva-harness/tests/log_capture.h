// Captures what the rule factory logs, for the life of one object.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "morva/harness/factory.h"

namespace morva::testing {

struct LogRecord {
  spdlog::level::level_enum level;
  std::string logger;
  std::string message;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                        std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<LogRecord> records_;
};

// Registers a logger under the factory's target with a capturing sink and
// removes it again when destroyed.
class FactoryLog {
 public:
  FactoryLog() : sink_(std::make_shared<CaptureSink>()) {
    spdlog::drop(std::string(kFactoryLogTarget));
    auto logger = std::make_shared<spdlog::logger>(std::string(kFactoryLogTarget), sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
  }
  ~FactoryLog() { spdlog::drop(std::string(kFactoryLogTarget)); }
  FactoryLog(const FactoryLog&) = delete;
  FactoryLog& operator=(const FactoryLog&) = delete;

  std::vector<LogRecord> records() { return sink_->records(); }

  // Every record must be a warning; returns their texts.
  std::vector<std::string> warnings() {
    std::vector<std::string> texts;
    for (const auto& record : records()) {
      EXPECT_EQ(record.level, spdlog::level::warn) << record.message;
      texts.push_back(record.message);
    }
    return texts;
  }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace morva::testing
