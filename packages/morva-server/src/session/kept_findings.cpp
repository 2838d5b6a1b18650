#include "session/kept_findings.h"

#include <utility>

#include "base/heap_chunk.h"
#include "session/left_behind.h"

namespace morva::server {

namespace {

// A finding as the list stores it: the value every pointer shows, and the
// charge the list leaves with it when it drops it while others hold it. A
// KeptFindingRef points to the value part of the one shared object, so the
// charge goes with the last pointer of either kind.
struct KeptFinding final : Json {
  explicit KeptFinding(Json value) : Json(std::move(value)) {}
  LeftBehind left;
};

// Every finding of a list was made by push_back, so its value is part of a
// KeptFinding.
const LeftBehind& left_of(const KeptFindingRef& finding) {
  return static_cast<const KeptFinding&>(*finding).left;
}

// What make_shared adds beside the finding in its one allocation: the
// control block's two counts and its table pointer.
constexpr std::uint64_t kSharedFindingOverhead = 16;

}  // namespace

KeptFindings::KeptFindings(std::initializer_list<Json> findings) {
  for (const Json& finding : findings) push_back(finding);
}

KeptFindings& KeptFindings::operator=(const KeptFindings& other) {
  if (this != &other) *this = KeptFindings(other);
  return *this;
}

// What this list held goes first (charged on where others hold it); then the
// findings change places, the costs follow them (each side's charge stays,
// see KeptCosts), and the other side lets go of what it received.
KeptFindings& KeptFindings::operator=(KeptFindings&& other) noexcept {
  if (this == &other) return *this;
  clear();
  findings_.swap(other.findings_);
  costs_ = std::move(other.costs_);
  other.clear();
  return *this;
}

KeptFindings& KeptFindings::operator=(std::vector<Json> findings) {
  clear();
  for (Json& finding : findings) push_back(std::move(finding));
  return *this;
}

void KeptFindings::assign(std::size_t count, const Json& finding) {
  clear();
  for (std::size_t i = 0; i < count; ++i) push_back(finding);
}

KeptFindings::~KeptFindings() {
  if (charge()) clear();
}

void KeptFindings::push_back(Json finding) {
  auto kept = std::make_shared<const KeptFinding>(std::move(finding));
  costs_.push_back(sizeof(KeptFindingRef) + heap_chunk(sizeof(KeptFinding) + kSharedFindingOverhead) +
                   heap_bytes(static_cast<const Json&>(*kept)));
  findings_.push_back(std::move(kept));
}

std::uint64_t KeptFindings::leave_if_held(std::size_t position) const {
  const KeptFindingRef& finding = findings_[position];
  return left_of(finding).leave_on_drop(finding.use_count(), charge(), costs_.bytes(position));
}

void KeptFindings::pop_front() {
  if (findings_.empty()) return;
  const std::uint64_t left = leave_if_held(0);
  findings_.pop_front();
  costs_.pop_front(1, left);
}

void KeptFindings::clear() {
  std::uint64_t left = 0;
  if (charge()) {
    for (std::size_t i = 0; i < findings_.size(); ++i) left += leave_if_held(i);
  }
  findings_.clear();
  costs_.clear(left);
}

}  // namespace morva::server
