#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "finding_quote.h"
#include "morva/detectors/detectors.h"
#include "reference_paths.h"
#include "signals.h"

namespace morva {
namespace {

std::filesystem::path utf8_path(std::string_view text) {
  // The narrow constructor would read the text in the Windows ANSI code page.
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

class HallucinationDetector final : public Detector {
 public:
  explicit HallucinationDetector(std::string base_dir) : base_dir_(std::move(base_dir)) {}

  std::string_view name() const override { return "hallucination"; }
  std::string_view description() const override {
    return "Detects references to non-existent files/APIs";
  }

  std::vector<Detection> detect_signals(std::string_view agent_id,
                                        const SignalList& signals) override {
    std::vector<Detection> found;
    for (const Signal* signal : signals.with({signal_key::kFileReference})) {
      const std::string* reference = signals::text(*signal, signal_key::kFileReference);
      if (reference == nullptr || exists(*reference)) continue;
      const std::string quoted = finding_quote::quote(*reference);
      found.push_back(signals::detection(
          agent_id, fmt::format("Agent referenced non-existent file: {}", quoted), {"nudge"},
          fmt::format("File '{}' not found", quoted),
          evidence::Hallucination{quoted, "file"}, 1.0, Severity::Warning));
    }
    return found;
  }

 private:
  // Every failure (no such file, access denied, a malformed name) means missing.
  bool exists(const std::string& reference) const {
    if (reference_paths::refused(reference)) return false;
    try {
      // An absolute reference replaces the base folder.
      const std::filesystem::path path = utf8_path(base_dir_) / utf8_path(reference);
      // The joined form too: a base folder could itself be a network name.
      const std::u8string joined = path.u8string();
      if (reference_paths::refused(
              std::string_view(reinterpret_cast<const char*>(joined.data()), joined.size()))) {
        return false;
      }
      std::error_code error;
      const std::filesystem::file_status status = std::filesystem::status(path, error);
      return !error && std::filesystem::exists(status);
    } catch (const std::exception&) {
      // A name that cannot be converted to the platform's encoding.
      return false;
    }
  }

  const std::string base_dir_;
};

}  // namespace

std::shared_ptr<Detector> make_hallucination_detector(std::string base_dir) {
  return std::make_shared<HallucinationDetector>(std::move(base_dir));
}

}  // namespace morva
