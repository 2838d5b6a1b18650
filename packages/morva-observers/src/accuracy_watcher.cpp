#include <atomic>

#include "morva/observers/observers.h"

namespace morva {
namespace {

bool contains(std::string_view text, std::string_view pattern) {
  return text.find(pattern) != std::string_view::npos;
}

class AccuracyWatcher final : public Observer {
 public:
  std::string_view name() const override { return "accuracy"; }
  std::string_view dimension() const override { return "accuracy"; }

  // Case-sensitive on purpose: test runners print "passed", "FAILED", "error"
  // and "warning" in these spellings, and prose that capitalises them is not a
  // test report. The error flag plays no part: a failing test run is a
  // successful tool call.
  std::optional<Json> observe(const AgentEvent& event) override {
    const auto* end = event.get_if<events::ToolCallEnd>();
    if (end == nullptr) return std::nullopt;
    const std::string_view content = end->result.content;
    if (contains(content, "passed") && contains(content, "test")) ++tests_passed_;
    if (contains(content, "FAILED")) ++tests_failed_;
    if (contains(content, "error") || contains(content, "warning")) ++lint_errors_;

    const std::uint64_t passed = tests_passed_.load();
    const std::uint64_t failed = tests_failed_.load();
    Json answer = Json::object();
    answer["dimension"] = name();
    answer["lint_errors"] = lint_errors_.load();
    // No test seen yet counts as nothing failing.
    answer["test_pass_rate"] = passed + failed == 0
                                   ? 1.0
                                   : static_cast<double>(passed) /
                                         static_cast<double>(passed + failed);
    return answer;
  }

 private:
  std::atomic<std::uint64_t> tests_passed_{0};
  std::atomic<std::uint64_t> tests_failed_{0};
  std::atomic<std::uint64_t> lint_errors_{0};
};

}  // namespace

std::shared_ptr<Observer> make_accuracy_watcher() { return std::make_shared<AccuracyWatcher>(); }

}  // namespace morva
