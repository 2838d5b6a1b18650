#include "session/kept_texts.h"

#include <utility>

#include "base/heap_chunk.h"

namespace morva::server {

namespace {

// What make_shared adds beside the text in its one allocation: the control
// block's two counts and its table pointer.
constexpr std::uint64_t kSharedTextOverhead = 16;

}  // namespace

KeptTexts& KeptTexts::operator=(std::vector<std::string> texts) {
  texts_.clear();
  costs_.clear();
  for (std::string& text : texts) push_back(std::move(text));
  return *this;
}

void KeptTexts::push_back(std::string text) {
  auto kept = std::make_shared<const std::string>(std::move(text));
  costs_.push_back(sizeof(KeptTextRef) + heap_chunk(sizeof(std::string) + kSharedTextOverhead) + heap_bytes(*kept));
  texts_.push_back(std::move(kept));
}

void KeptTexts::push(std::string text, std::size_t cap) {
  push_back(std::move(text));
  while (texts_.size() > cap) pop_front();
}

void KeptTexts::pop_front() {
  if (texts_.empty()) return;
  texts_.pop_front();
  costs_.pop_front();
}

}  // namespace morva::server
