#include "session/kept_texts.h"

#include <utility>

namespace morva::server {

KeptTexts& KeptTexts::operator=(std::vector<std::string> texts) {
  texts_.clear();
  costs_.clear();
  for (std::string& text : texts) push_back(std::move(text));
  return *this;
}

void KeptTexts::push_back(std::string text) {
  texts_.push_back(std::move(text));
  costs_.push_back(sizeof(std::string) + heap_bytes(texts_.back()));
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
