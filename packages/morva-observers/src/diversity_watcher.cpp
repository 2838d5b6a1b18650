#include <mutex>
#include <string>
#include <unordered_set>

#include "morva/model/unicode.h"
#include "morva/observers/observers.h"

namespace morva {
namespace {

// Outputs that open alike are taken for the same approach. Counted in
// characters, so a cut never splits a multi-byte character.
constexpr std::size_t kPrefixChars = 100;

class DiversityWatcher final : public Watcher {
 public:
  std::string_view name() const override { return "diversity"; }
  std::string_view dimension() const override { return "diversity"; }

  bool observe_into(const AgentEvent& event, Signal& out) override {
    std::uint64_t unique = 0;
    {
      std::lock_guard lock(prefixes_mutex_);
      if (const auto* output = event.get_if<events::OutputComplete>()) {
        prefixes_.emplace(utf8_prefix_chars(output->content, kPrefixChars));
      }
      unique = prefixes_.size();
    }
    out.add("dimension").set_text(name());
    out.add("unique_approaches").set_unsigned(unique);
    return true;
  }

 private:
  std::mutex prefixes_mutex_;
  std::unordered_set<std::string> prefixes_;
};

}  // namespace

std::shared_ptr<Watcher> make_diversity_watcher() {
  return std::make_shared<DiversityWatcher>();
}

}  // namespace morva
