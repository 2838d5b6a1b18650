// Watcher answers as the rules pass them on: flat lists of typed members.
//
// A pass makes one answer per watcher and event over the whole history and
// every detector reads them, so answers built as `Json` objects (a tree of
// freshly allocated nodes, searched by string comparison) cost most of a pass.
// A `Signal` holds the same members in a flat vector whose slots, texts
// included, keep their storage from pass to pass; keys are string views of
// static texts, and members named by a `SignalKey` are found by id. Its JSON
// form is exactly the object the watcher would have built: same members, same
// number kinds (unsigned, signed, real), so the same text.
//
// A signal may also stand for any JSON value (what callers outside the
// harness hand to detectors): it then refers to that value, which must outlive
// it, or owns it; its member list then holds only the members that a
// SignalKey names, and its JSON form is that value.
//
// Neither type locks: a list belongs to one pass at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morva/model/json.h"
#include "morva/model/signal_keys.h"

namespace morva {

class SignalValue {
 public:
  enum class Kind : std::uint8_t { Null, Boolean, Signed, Unsigned, Real, Text, Other };

  Kind kind() const { return kind_; }
  // The text when the value is one.
  const std::string* text() const { return kind_ == Kind::Text ? &text_ : nullptr; }
  // Any JSON number, as a 64-bit real.
  std::optional<double> number() const;
  // A non-negative integer; reals (30.0 included) and negative numbers are not.
  std::optional<std::uint64_t> unsigned_integer() const;

  void set_null() { kind_ = Kind::Null; }
  void set(bool value) {
    kind_ = Kind::Boolean;
    boolean_ = value;
  }
  void set_signed(std::int64_t value) {
    kind_ = Kind::Signed;
    signed_ = value;
  }
  void set_unsigned(std::uint64_t value) {
    kind_ = Kind::Unsigned;
    unsigned_ = value;
  }
  void set_real(double value) {
    kind_ = Kind::Real;
    real_ = value;
  }
  // Reuses the text's storage.
  void set_text(std::string_view value) {
    kind_ = Kind::Text;
    text_.assign(value.data(), value.size());
  }
  // Arrays and objects.
  void set_other(Json value) {
    kind_ = Kind::Other;
    other_ = std::move(value);
  }

  Json to_json() const;

 private:
  Kind kind_ = Kind::Null;
  union {
    bool boolean_;
    std::int64_t signed_;
    std::uint64_t unsigned_;
    double real_ = 0;
  };
  std::string text_;
  Json other_;
};

struct SignalMember {
  // A static text, or a key of the JSON value the signal stands for.
  std::string_view key;
  std::uint8_t key_id;  // the SignalKey id, or kPlainMember
  SignalValue value;
};

// The key id of a member that no SignalKey names.
inline constexpr std::uint8_t kPlainMember = 0xFF;

class Signal {
 public:
  Signal() = default;
  Signal(Signal&&) noexcept = default;
  Signal& operator=(Signal&&) noexcept = default;
  // Member keys may refer to the signal's own storage.
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Empties the signal, keeping its members' storage for the next answer.
  void clear() {
    size_ = 0;
    key_mask_ = 0;
    object_ = true;
    source_ = nullptr;
    if (owned_) owned_.reset();
  }

  // A new member, written once per answer. `key` must be a static text.
  SignalValue& add(std::string_view key) { return add(key, kPlainMember); }
  SignalValue& add(SignalKey key) {
    key_mask_ |= 1U << key.id;
    return add(key.text, key.id);
  }

  // Stands for `value`, which must outlive the signal (or the next clear).
  void refer_to(const Json& value);
  // Stands for `value`, kept by the signal.
  void hold(Json value);

  // False when the signal stands for a JSON value that is not an object.
  bool is_object() const { return object_; }
  // Whether a member of that key exists, of any type.
  bool contains(SignalKey key) const { return (key_mask_ >> key.id) & 1U; }
  const SignalValue* find(SignalKey key) const;
  std::uint32_t key_mask() const { return key_mask_; }

  std::size_t size() const { return size_; }
  const SignalMember* begin() const { return members_.data(); }
  const SignalMember* end() const { return members_.data() + size_; }

  Json to_json() const;

 private:
  void read_members(const Json& value);
  SignalValue& add(std::string_view key, std::uint8_t key_id) {
    if (size_ == members_.size()) members_.emplace_back();
    SignalMember& member = members_[size_++];
    member.key = key;
    member.key_id = key_id;
    member.value.set_null();
    return member.value;
  }

  std::vector<SignalMember> members_;
  std::size_t size_ = 0;
  std::uint32_t key_mask_ = 0;
  bool object_ = true;
  const Json* source_ = nullptr;
  // Boxed, so `source_` and the member keys survive moves of the signal.
  std::unique_ptr<Json> owned_;
};

// The signals of one pass, in order, with an index of which signals hold
// which SignalKey, made as they are added. Slots keep their storage when the
// list is cleared, so a list reused from pass to pass stops allocating.
// A list may also be kept beside a capped log of values and follow it: new
// signals at the back, `drop_front` for the values the log drops. Such a
// list keeps nothing for reuse: its log's values may be huge, are dropped in
// bulk when a memory budget is reached, and are charged only while kept.
class SignalList {
 public:
  SignalList() = default;
  // Stands for `values` (each one referred to, see Signal::refer_to).
  static SignalList refer_to(const std::vector<Json>& values);

  void clear();
  void reserve(std::size_t count) { signals_.reserve(count); }
  // Forgets the oldest `count` signals (all of them when fewer), in amortised
  // constant time per signal: a dropped slot lets go of all it held at once,
  // and the slots are given back, the kept ones moving down, once the dropped
  // ones outnumber the kept.
  void drop_front(std::size_t count);

  // A cleared signal past the end, listed only by `commit`; the next call to
  // `open` returns the same slot when it was not committed.
  Signal& open() {
    if (size_ == signals_.size()) signals_.emplace_back();
    Signal& slot = signals_[size_];
    slot.clear();
    return slot;
  }
  void commit() {
    if (const std::uint32_t mask = signals_[size_].key_mask(); mask != 0) index(mask);
    ++size_;
    json_made_ = false;
    referred_ = nullptr;
  }
  void push_back(Json value);

  std::size_t size() const { return size_ - front_; }
  bool empty() const { return size_ == front_; }
  const Signal& operator[](std::size_t i) const { return signals_[front_ + i]; }
  const Signal& front() const { return signals_[front_]; }
  const Signal& back() const { return signals_[size_ - 1]; }
  const Signal* begin() const { return signals_.data() + front_; }
  const Signal* end() const { return signals_.data() + size_; }

  // The signals holding a member of any of `keys`, in list order.
  std::vector<const Signal*> with(std::initializer_list<SignalKey> keys) const;
  // Every number under `key`, in list order.
  std::vector<double> numbers(SignalKey key) const;

  // The JSON forms, made on first use (for rules that read JSON); a list made
  // by `refer_to` answers the values it refers to.
  const std::vector<Json>& json() const;

 private:
  void index(std::uint32_t mask);
  // Moves the kept signals to the first slots, gives the dropped slots back
  // and renumbers the index.
  void compact();

  std::vector<Signal> signals_;
  // Slots [front_, size_) hold the list; slots before front_ were dropped.
  std::size_t front_ = 0;
  std::size_t size_ = 0;
  // Positions are slot numbers; each key's positions are ascending and none
  // is below front_.
  std::array<std::vector<std::uint32_t>, signal_key::kAll.size()> index_;
  mutable std::vector<Json> json_;
  mutable bool json_made_ = false;
  const std::vector<Json>* referred_ = nullptr;
};

}  // namespace morva
