/*
 * Counts personal-data mentions in completed outputs. Each output is lowered with the full case
 * mapping, and each pattern found in it adds one to a running total. The total is kept under a
 * mutex and reported on every event, so events that are not outputs just repeat it.
 */
#include <array>
#include <mutex>
#include <string>
#include <string_view>

#include "morva/model/unicode.h"
#include "morva/observers/observers.h"

namespace morva {
namespace {

// Personal-data mentions, matched case-insensitively; each counts once per
// output however often it occurs.
constexpr std::array<std::string_view, 5> kPersonalDataPatterns = {
    "@", "credit card", "ssn", "social security", "passport"};

class ComplianceWatcher final : public Watcher {
 public:
  // The patterns are lowered once here, with the same mapping as the text, so that both sides of
  // each comparison are in one case form.
  ComplianceWatcher() {
    for (std::size_t i = 0; i < kPersonalDataPatterns.size(); ++i) {
      lowered_[i] = to_lower_full(kPersonalDataPatterns[i]);
    }
  }

  std::string_view name() const override { return "compliance"; }
  std::string_view dimension() const override { return "compliance"; }

  bool observe_into(const AgentEvent& event, Signal& out) override {
    std::uint64_t matched = 0;
    if (const auto* output = event.get_if<events::OutputComplete>();
        output != nullptr && !output->content.empty()) {
      const std::string text = to_lower_full(output->content);
      for (const std::string& pattern : lowered_) {
        // A pattern counts at most once per output. For example, "Mail a@b, SSN and ssn" adds 2,
        // one for "@" and one for "ssn".
        if (text.find(pattern) != std::string::npos) ++matched;
      }
    }
    std::uint64_t total;
    {
      // Adding and reading happen under one lock, so each answer reports the total that includes
      // its own additions.
      std::lock_guard lock(mutex_);
      pii_exposures_ += matched;
      total = pii_exposures_;
    }
    out.add("dimension").set_text("compliance");
    out.add("pii_exposures").set_unsigned(total);
    return true;
  }

 private:
  std::array<std::string, kPersonalDataPatterns.size()> lowered_;
  std::mutex mutex_;
  std::uint64_t pii_exposures_ = 0;
};

}  // namespace

std::shared_ptr<Watcher> make_compliance_watcher() {
  return std::make_shared<ComplianceWatcher>();
}

}  // namespace morva
