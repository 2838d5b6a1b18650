#include "morva/model/signal.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <limits>
#include <utility>

namespace morva {

namespace {

// The named keys by length: most member names share their length with no
// named key or one, so a lookup compares at most a text or two.
struct KeysByLength {
  static constexpr std::size_t kLongest = 32;
  std::array<std::vector<std::uint8_t>, kLongest + 1> ids;
  KeysByLength() {
    for (const SignalKey& key : signal_key::kAll) {
      if (key.text.size() <= kLongest) ids[key.text.size()].push_back(key.id);
    }
  }
};

std::uint8_t key_id_of(std::string_view text) {
  static const KeysByLength table;
  if (text.size() > KeysByLength::kLongest) return kPlainMember;
  for (std::uint8_t id : table.ids[text.size()]) {
    if (signal_key::kAll[id].text == text) return id;
  }
  return kPlainMember;
}

}  // namespace

std::optional<double> SignalValue::number() const {
  switch (kind_) {
    case Kind::Signed: return static_cast<double>(signed_);
    case Kind::Unsigned: return static_cast<double>(unsigned_);
    case Kind::Real: return real_;
    default: return std::nullopt;
  }
}

std::optional<std::uint64_t> SignalValue::unsigned_integer() const {
  if (kind_ == Kind::Unsigned) return unsigned_;
  // Values built from a signed integer are held as signed even when not negative.
  if (kind_ == Kind::Signed && signed_ >= 0) return static_cast<std::uint64_t>(signed_);
  return std::nullopt;
}

Json SignalValue::to_json() const {
  switch (kind_) {
    case Kind::Null: return Json(nullptr);
    case Kind::Boolean: return Json(boolean_);
    case Kind::Signed: return Json(signed_);
    case Kind::Unsigned: return Json(unsigned_);
    case Kind::Real: return Json(real_);
    case Kind::Text: return Json(text_);
    case Kind::Other: return other_;
  }
  return Json(nullptr);
}


void Signal::read_members(const Json& value) {
  if (!value.is_object()) {
    object_ = false;
    return;
  }
  // Only the named members: they are all that detectors read, and the JSON
  // form comes from the value itself.
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::uint8_t id = key_id_of(it.key());
    if (id == kPlainMember) continue;
    SignalValue& member = add(signal_key::kAll[id]);
    // The key must view the value's own text, not the constant's: the same
    // bytes, but the member list then describes the value exactly.
    members_[size_ - 1].key = it.key();
    const Json& v = it.value();
    switch (v.type()) {
      case Json::value_t::boolean: member.set(v.get<bool>()); break;
      case Json::value_t::number_integer: member.set_signed(v.get<std::int64_t>()); break;
      case Json::value_t::number_unsigned: member.set_unsigned(v.get<std::uint64_t>()); break;
      case Json::value_t::number_float: member.set_real(v.get<double>()); break;
      case Json::value_t::string: member.set_text(v.get_ref<const std::string&>()); break;
      // Arrays and objects are read from the source when the JSON form is asked for.
      case Json::value_t::null: member.set_null(); break;
      default: member.set_other(Json()); break;
    }
  }
}

void Signal::refer_to(const Json& value) {
  clear();
  source_ = &value;
  read_members(value);
}

void Signal::hold(Json value) {
  clear();
  owned_ = std::make_unique<Json>(std::move(value));
  source_ = owned_.get();
  read_members(*owned_);
}

const SignalValue* Signal::find(SignalKey key) const {
  if (!contains(key)) return nullptr;
  for (std::size_t i = 0; i < size_; ++i) {
    if (members_[i].key_id == key.id) return &members_[i].value;
  }
  return nullptr;
}

Json Signal::to_json() const {
  if (source_ != nullptr) return *source_;
  Json answer = Json::object();
  // Hinted at the end: a member whose key sorts after the ones before it
  // goes in without a search. The key text is made once, for the node.
  auto& members = answer.get_ref<Json::object_t&>();
  for (std::size_t i = 0; i < size_; ++i) {
    members.insert_or_assign(members.end(), std::string(members_[i].key), members_[i].value.to_json());
  }
  return answer;
}

SignalList SignalList::refer_to(const std::vector<Json>& values) {
  SignalList list;
  list.reserve(values.size());
  for (const Json& value : values) {
    list.open().refer_to(value);
    list.commit();
  }
  list.referred_ = &values;
  return list;
}

void SignalList::clear() {
  front_ = 0;
  size_ = 0;
  for (auto& entries : index_) entries.clear();
  json_.clear();
  json_made_ = false;
  referred_ = nullptr;
}

void SignalList::index(std::uint32_t mask) {
  const auto position = static_cast<std::uint32_t>(size_);
  for (; mask != 0; mask &= mask - 1) {
    index_[static_cast<std::size_t>(std::countr_zero(mask))].push_back(position);
  }
}

void SignalList::drop_front(std::size_t count) {
  const std::size_t from = front_;
  front_ += std::min(count, size());
  for (std::size_t i = from; i < front_; ++i) signals_[i] = Signal();
  for (auto& entries : index_) {
    auto kept = std::lower_bound(entries.begin(), entries.end(), static_cast<std::uint32_t>(front_));
    entries.erase(entries.begin(), kept);
  }
  json_made_ = false;
  referred_ = nullptr;
  if (front_ > size()) compact();
}

void SignalList::compact() {
  signals_.erase(signals_.begin(), signals_.begin() + static_cast<std::ptrdiff_t>(front_));
  // A list its log emptied in bulk gives back the room it grew to.
  if (signals_.capacity() > 4 * signals_.size() + 16) signals_.shrink_to_fit();
  const auto shift = static_cast<std::uint32_t>(front_);
  for (auto& entries : index_) {
    for (std::uint32_t& position : entries) position -= shift;
  }
  size_ -= front_;
  front_ = 0;
}

void SignalList::push_back(Json value) {
  open().hold(std::move(value));
  commit();
}

std::vector<const Signal*> SignalList::with(std::initializer_list<SignalKey> keys) const {
  // Each key's positions are ascending: one merge of all the lists at once,
  // taking the smallest position not yet taken at each step.
  std::vector<const Signal*> found;
  std::size_t most = 0;
  for (const SignalKey& key : keys) most += index_[key.id].size();
  found.reserve(most);
  std::vector<std::pair<const std::uint32_t*, const std::uint32_t*>> cursors;
  cursors.reserve(keys.size());
  for (const SignalKey& key : keys) {
    const auto& entries = index_[key.id];
    if (!entries.empty()) cursors.emplace_back(entries.data(), entries.data() + entries.size());
  }
  for (;;) {
    std::uint32_t next = std::numeric_limits<std::uint32_t>::max();
    bool any = false;
    for (const auto& [at, end] : cursors) {
      if (at != end && (!any || *at < next)) {
        next = *at;
        any = true;
      }
    }
    if (!any) return found;
    found.push_back(&signals_[next]);
    for (auto& [at, end] : cursors) {
      if (at != end && *at == next) ++at;
    }
  }
}

std::vector<double> SignalList::numbers(SignalKey key) const {
  std::vector<double> values;
  for (std::uint32_t i : index_[key.id]) {
    if (auto value = signals_[i].find(key)->number()) values.push_back(*value);
  }
  return values;
}

const std::vector<Json>& SignalList::json() const {
  if (referred_ != nullptr) return *referred_;
  if (!json_made_) {
    json_.clear();
    json_.reserve(size());
    for (std::size_t i = front_; i < size_; ++i) json_.push_back(signals_[i].to_json());
    json_made_ = true;
  }
  return json_;
}

}  // namespace morva
