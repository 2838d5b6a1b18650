#include "views/event_texts.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace morva::server {
namespace {

// The texts alive now, by entry. A record names its entry weakly, so an
// entry freed and another made at its address is told apart (a record keeps
// its entry's control block, whose address cannot be reused meanwhile); it
// goes when its text does.
class LiveTexts {
 public:
  SharedText find(const KeptEventRef& entry) {
    Stripe& stripe = stripe_of(entry.get());
    std::lock_guard lock(stripe.mutex);
    auto found = stripe.texts.find(entry.get());
    if (found == stripe.texts.end() || !same_entry(found->second.entry, entry)) return nullptr;
    return found->second.text.lock();
  }

  // `text` becomes the entry's shared text unless another caller's is alive
  // already: that one is returned instead.
  SharedText keep(const KeptEventRef& entry, std::string text) {
    const KeptEvent* key = entry.get();
    SharedText made(new std::string(std::move(text)), [this, key](const std::string* gone) {
      forget(key);
      delete gone;
    });
    Stripe& stripe = stripe_of(key);
    std::lock_guard lock(stripe.mutex);
    Record& record = stripe.texts[key];
    if (same_entry(record.entry, entry)) {
      if (SharedText alive = record.text.lock()) return alive;
    }
    record = Record{entry, made};
    return made;
  }

 private:
  struct Record {
    std::weak_ptr<const KeptEvent> entry;
    std::weak_ptr<const std::string> text;
  };
  struct Stripe {
    std::mutex mutex;
    std::unordered_map<const KeptEvent*, Record> texts;
  };

  static bool same_entry(const std::weak_ptr<const KeptEvent>& kept, const KeptEventRef& entry) {
    return !kept.owner_before(entry) && !entry.owner_before(kept);
  }

  // A text let go: its record goes unless a newer text of the entry took
  // its place.
  void forget(const KeptEvent* key) {
    Stripe& stripe = stripe_of(key);
    std::lock_guard lock(stripe.mutex);
    auto found = stripe.texts.find(key);
    if (found != stripe.texts.end() && found->second.text.expired()) stripe.texts.erase(found);
  }

  // Addresses share their low bits (alignment): a multiplier mixes them
  // into the high ones, which pick the stripe.
  Stripe& stripe_of(const KeptEvent* key) {
    const auto mixed = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key)) * 0x9E3779B97F4A7C15ull;
    return stripes_[mixed >> (64 - kStripeBits)];
  }

  // Readers of different sessions seldom meet on one lock.
  static constexpr unsigned kStripeBits = 4;
  std::array<Stripe, std::size_t{1} << kStripeBits> stripes_;
};

// A text keeps the room reserved for it unless more than this share of its
// size is spare: an event of many small members is estimated well above its
// text (each member a node), one long string about at it.
constexpr std::size_t kTextSlackShare = 8;

LiveTexts& live_texts() {
  // Never destroyed: a text may be let go by a frame freed at exit.
  static LiveTexts* texts = new LiveTexts();
  return *texts;
}

}  // namespace

void append_event_json(std::string& out, const AgentEvent& event) {
  Result<Json> value = event.to_json();
  if (value) {
    append_json_compact(out, value.value());
  } else {
    out += "{}";
  }
}

SharedText shared_event_text(const KeptEventRef& entry, std::size_t stored_bytes) {
  if (SharedText alive = live_texts().find(entry)) return alive;
  // Written once into room of about its size: grown from nothing and then
  // shrunk to fit, a 1.9 MB text took a dozen fresh blocks and a last copy,
  // and eight readers of a trail of such events spent twice the CPU,
  // most of it faulting in fresh pages (`bench/cpu_cost.sh audit-cpu`).
  std::string text;
  text.reserve(stored_bytes);
  append_event_json(text, entry->event);
  // Held long, by many, and counted by its size: not much room beyond it.
  if (text.capacity() - text.size() > text.size() / kTextSlackShare) text.shrink_to_fit();
  return live_texts().keep(entry, std::move(text));
}

}  // namespace morva::server
