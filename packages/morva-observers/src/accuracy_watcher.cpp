#include <atomic>

#include "morva/observers/observers.h"

namespace morva {
namespace {

bool contains(std::string_view text, std::string_view pattern) {
  return text.find(pattern) != std::string_view::npos;
}

class AccuracyWatcher final : public Watcher {
 public:
  std::string_view name() const override { return "accuracy"; }
  std::string_view dimension() const override { return "accuracy"; }

  // Case-sensitive on purpose: test runners print "passed", "FAILED", "error"
  // and "warning" in these spellings, and prose that capitalises them is not a
  // test report. The error flag plays no part: a failing test run is a
  // successful tool call.
  bool observe_into(const AgentEvent& event, Signal& out) override {
    const auto* end = event.get_if<events::ToolCallEnd>();
    if (end == nullptr) return false;
    const std::string_view content = end->result.content;
    if (contains(content, "passed") && contains(content, "test")) ++tests_passed_;
    if (contains(content, "FAILED")) ++tests_failed_;
    if (contains(content, "error") || contains(content, "warning")) ++lint_errors_;

    const std::uint64_t passed = tests_passed_.load();
    const std::uint64_t failed = tests_failed_.load();
    out.add("dimension").set_text(name());
    out.add("lint_errors").set_unsigned(lint_errors_.load());
    // No test seen yet counts as nothing failing.
    out.add("test_pass_rate").set_real(passed + failed == 0
                                   ? 1.0
                                   : static_cast<double>(passed) /
                                         static_cast<double>(passed + failed));
    return true;
  }

 private:
  std::atomic<std::uint64_t> tests_passed_{0};
  std::atomic<std::uint64_t> tests_failed_{0};
  std::atomic<std::uint64_t> lint_errors_{0};
};

}  // namespace

std::shared_ptr<Watcher> make_accuracy_watcher() { return std::make_shared<AccuracyWatcher>(); }

}  // namespace morva
