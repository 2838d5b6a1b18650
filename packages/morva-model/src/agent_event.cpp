/*
 * Gives every AgentEvent variant its JSON value, compact JSON text, debug text and reader from a
 * single description per variant. A `Meta` specialisation per variant, built by `MORVA_EVENT`,
 * holds its name, its tag and a tuple of `Field`s. The four generic routines walk that tuple and
 * call the overloads `value_form`, `text_form`, `debug_form` and `read_form`, one per field type.
 * Reading accepts either an object with a "type" member or an array whose first element is the tag
 * and whose later elements are the fields in declaration order. The tag is found in `kTags`, whose
 * index matches the variant's alternative index, and then dispatched through a table of
 * per-variant readers.
 */
#include "morva/model/agent_event.h"

#include <array>
#include <tuple>

#include "morva/model/debug.h"
#include "read_support.h"

namespace morva {

namespace {

// ---------------------------------------------------------------------------
// One description per variant: its CamelCase name, its tag and its fields in
// declaration order. The value writer, text writer, debug text and reader all
// walk these, so a field's name and position are stated once.

template <class Owner, class T>
struct Field {
  // The JSON member name; the macro below makes it the C++ member name as written.
  std::string_view name;
  // A pointer to member, applied as `event.*member`, so one routine reads or writes the same field
  // of any event of type `Owner`.
  T Owner::*member;
};

// Deduces `Owner` and `T` from the member pointer, so `F(member)` needs no template arguments even
// though each field has its own `T`.
template <class Owner, class T>
constexpr Field<Owner, T> field(std::string_view name, T Owner::*member) {
  return {name, member};
}

// Only declared: an event type without a `MORVA_EVENT` specialisation fails to compile wherever it
// is walked.
template <class E>
struct Meta;

// `name` is the stringised type, used in debug text and array-length errors; `tag` is the wire
// identifier; `fields()` returns a tuple because the fields differ in type.
#define MORVA_EVENT(Type, Tag, ...)                                   \
  template <>                                                         \
  struct Meta<events::Type> {                                         \
    using E = events::Type;                                           \
    static constexpr std::string_view name = #Type;                   \
    static constexpr std::string_view tag = Tag;                      \
    static constexpr auto fields() { return std::make_tuple(__VA_ARGS__); } \
  };
// Uses the alias `E` that each specialisation declares, so it works only inside `MORVA_EVENT`
// arguments.
#define F(member) field(#member, &E::member)

// The order of the `F(...)` entries is the member order of both JSON forms and the order of array
// elements after the tag.
MORVA_EVENT(Started, "started", F(agent_id), F(task), F(timestamp))
MORVA_EVENT(Completed, "completed", F(agent_id), F(summary), F(timestamp))
MORVA_EVENT(Failed, "failed", F(agent_id), F(error), F(timestamp))
MORVA_EVENT(Forked, "forked", F(parent_id), F(child_id), F(task), F(timestamp))
MORVA_EVENT(ThinkingStart, "thinking_start", F(agent_id), F(timestamp))
MORVA_EVENT(ThinkingDelta, "thinking_delta", F(agent_id), F(text), F(timestamp))
MORVA_EVENT(ThinkingEnd, "thinking_end", F(agent_id), F(timestamp))
MORVA_EVENT(ToolCallStart, "tool_call_start", F(agent_id), F(tool), F(args), F(timestamp))
MORVA_EVENT(ToolCallEnd, "tool_call_end", F(agent_id), F(tool), F(result), F(timestamp))
MORVA_EVENT(ToolCallCached, "tool_call_cached", F(agent_id), F(tool), F(timestamp))
MORVA_EVENT(MessageSent, "message_sent", F(from), F(to), F(content), F(timestamp))
MORVA_EVENT(MessageReceived, "message_received", F(from), F(to), F(content), F(timestamp))
MORVA_EVENT(TokenUsage, "token_usage", F(agent_id), F(input), F(output), F(cache_read),
            F(cache_write), F(model), F(timestamp))
MORVA_EVENT(ContextPressure, "context_pressure", F(agent_id), F(current_ratio), F(trend),
            F(timestamp))
MORVA_EVENT(StateTransition, "state_transition", F(agent_id), F(from), F(to), F(condition),
            F(timestamp))
MORVA_EVENT(OutputDelta, "output_delta", F(agent_id), F(text), F(timestamp))
MORVA_EVENT(OutputComplete, "output_complete", F(agent_id), F(content), F(timestamp))

#undef F
#undef MORVA_EVENT

template <class E, class Fn>
void for_each_field(Fn&& fn) {
  // `std::apply` unpacks the tuple and the comma fold calls `fn` once per field, left to right;
  // `fn` must be generic, since each call gets a different `Field` type.
  std::apply([&](const auto&... f) { (fn(f), ...); }, Meta<E>::fields());
}

constexpr std::size_t kVariants = std::variant_size_v<AgentEvent::Variant>;

template <std::size_t... I>
constexpr std::array<std::string_view, kVariants> tags_of(std::index_sequence<I...>) {
  // Builds the tags in alternative order, so `kTags[i]` is the tag of alternative `i`;
  // `read_by_index` depends on this.
  return {Meta<std::variant_alternative_t<I, AgentEvent::Variant>>::tag...};
}
constexpr auto kTags = tags_of(std::make_index_sequence<kVariants>{});

// ---------------------------------------------------------------------------
// Field kinds: value form, text form, debug text, reader.

Result<Json> value_form(const std::string& v) { return Json(v); }
Result<Json> value_form(std::uint64_t v) { return Json(v); }
// JSON has no NaN or infinity, so a non-finite value becomes null.
Result<Json> value_form(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
Result<Json> value_form(const std::vector<std::string>& v) { return Json(v); }
Result<Json> value_form(const Json& v) { return v; }
Result<Json> value_form(const ToolResult& v) { return v.to_json(); }
Result<Json> value_form(const MessageContent& v) { return v.to_json(); }
// Written with a trailing "Z", the same text `text_form` puts between quotes.
Result<Json> value_form(Timestamp v) { return Json(event_time_text(v)); }

Status text_form(std::string& out, const std::string& v) {
  append_json_string(out, v);
  return Unit{};
}
Status text_form(std::string& out, std::uint64_t v) {
  out += std::to_string(v);
  return Unit{};
}
Status text_form(std::string& out, double v) {
  append_json_number(out, v);
  return Unit{};
}
// Written without spaces, matching the compact form of the other members.
Status text_form(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    append_json_string(out, v[i]);
  }
  out += ']';
  return Unit{};
}
Status text_form(std::string& out, const Json& v) {
  append_json_compact(out, v);
  return Unit{};
}
Status text_form(std::string& out, const ToolResult& v) {
  v.write_json(out);
  return Unit{};
}
// The only text form that passes on a failure of its own; the walkers stop at the first failing
// field.
Status text_form(std::string& out, const MessageContent& v) { return v.write_json(out); }
Status text_form(std::string& out, Timestamp v) {
  out += '"';
  append_rfc3339(out, v, OffsetStyle::Zulu);
  out += '"';
  return Unit{};
}

void debug_form(std::string& out, const std::string& v) { debug::append_text(out, v); }
void debug_form(std::string& out, std::uint64_t v) { debug::append_uint(out, v); }
void debug_form(std::string& out, double v) { debug::append_real(out, v); }
void debug_form(std::string& out, const std::vector<std::string>& v) {
  debug::append_text_list(out, v);
}
void debug_form(std::string& out, const Json& v) { debug::append_json(out, v); }
void debug_form(std::string& out, const ToolResult& v) { v.fmt_debug(out); }
void debug_form(std::string& out, const MessageContent& v) { v.fmt_debug(out); }
void debug_form(std::string& out, Timestamp v) { debug::append_time(out, v); }

// A `read::Fault` is empty on success, as the nullopt returns below show.
read::Fault read_form(const Json& v, std::string& out) { return read::text(v, out); }
read::Fault read_form(const Json& v, std::uint64_t& out) { return read::u64(v, out); }
read::Fault read_form(const Json& v, double& out) { return read::f64(v, out); }
read::Fault read_form(const Json& v, std::vector<std::string>& out) {
  return read::text_list(v, out);
}
// A free-form JSON field: any value is taken as it stands.
read::Fault read_form(const Json& v, Json& out) {
  out = v;
  return std::nullopt;
}
// Errors from the nested reader are passed on with their message unchanged.
read::Fault read_form(const Json& v, ToolResult& out) {
  Result<ToolResult> r = ToolResult::from_json(v);
  if (!r) return Error{r.error()};
  out = std::move(r).value();
  return std::nullopt;
}
read::Fault read_form(const Json& v, MessageContent& out) {
  Result<MessageContent> r = MessageContent::from_json(v);
  if (!r) return Error{r.error()};
  out = std::move(r).value();
  return std::nullopt;
}
// The type check comes first, so a non-string gets the "invalid type" message rather than a parse
// error.
read::Fault read_form(const Json& v, Timestamp& out) {
  if (!v.is_string()) {
    return read::invalid_type(v, "an RFC 3339 formatted date and time string");
  }
  Result<Timestamp> t = parse_rfc3339(v.get_ref<const std::string&>());
  if (!t) return Error{t.error()};
  out = *t;
  return std::nullopt;
}

// ---------------------------------------------------------------------------

template <class E>
Result<Json> variant_to_json(const E& event) {
  // "type" is set first, but the object orders its own keys; once a field fails, the remaining
  // fields are skipped and the error is returned.
  Json object = Json::object();
  object["type"] = Meta<E>::tag;
  std::optional<Error> fault;
  for_each_field<E>([&](const auto& f) {
    if (fault) return;
    Result<Json> v = value_form(event.*(f.member));
    if (!v) {
      fault = Error{v.error()};
      return;
    }
    object[std::string(f.name)] = std::move(v).value();
  });
  if (fault) return *fault;
  return object;
}

template <class E>
Status variant_write_json(const E& event, std::string& out) {
  // Writes "type" first and then each field in declaration order, e.g.
  // `{"type":"started","agent_id":...,"task":...,"timestamp":"...Z"}`.
  out += "{\"type\":\"";
  out += Meta<E>::tag;
  out += '"';
  std::optional<Error> fault;
  for_each_field<E>([&](const auto& f) {
    if (fault) return;
    out += ",\"";
    out += f.name;
    out += "\":";
    Status s = text_form(out, event.*(f.member));
    if (!s) fault = Error{s.error()};
  });
  if (fault) return *fault;
  out += '}';
  return Unit{};
}

template <class E>
void variant_debug(const E& event, std::string& out) {
  // Produces `Started { agent_id: "a", task: "t", timestamp: ... }`: the name, then the fields in
  // declaration order.
  debug::Struct s(out, Meta<E>::name);
  for_each_field<E>([&](const auto& f) { debug_form(s.field(f.name), event.*(f.member)); });
  s.finish();
}

// For example "struct variant AgentEvent::Started with 3 elements", used when an array has the
// wrong length.
std::string length_text(std::string_view variant, std::size_t fields) {
  return "struct variant AgentEvent::" + std::string(variant) + " with " +
         std::to_string(fields) + " elements";
}

// Reads the fields of variant E from the object form (`first` = npos) or from
// the elements of an array after the tag.
template <class E>
Result<AgentEvent> read_variant(const Json& value, bool object_form) {
  // Value-initialised so that every slot has a defined value before any member is read into it.
  E event{};
  std::vector<read::Field> fields;
  for_each_field<E>([&](const auto& f) {
    // The readers write through pointers into `event`, which lives in this frame as long as
    // `fields` does.
    auto* slot = &(event.*(f.member));
    fields.push_back(read::Field{f.name, [slot](const Json& v) { return read_form(v, *slot); }});
  });
  read::Fault fault;
  if (object_form) {
    fault = read::object_fields(value, fields);
  } else {
    // Element 0 is the tag, so field reading starts at index 1.
    fault = read::array_fields(value, 1, fields, length_text(Meta<E>::name, fields.size()),
                               std::to_string(fields.size()) + " elements in sequence");
  }
  if (fault) return *fault;
  return AgentEvent(std::move(event));
}

// A table of function pointers with one `read_variant` instantiation per alternative, in
// alternative order; `index` comes from the `kTags` search, so it is always in range.
template <std::size_t... I>
Result<AgentEvent> read_by_index(std::size_t index, const Json& value, bool object_form,
                                 std::index_sequence<I...>) {
  using Reader = Result<AgentEvent> (*)(const Json&, bool);
  static constexpr Reader kReaders[] = {
      &read_variant<std::variant_alternative_t<I, AgentEvent::Variant>>...};
  return kReaders[index](value, object_form);
}

// Lists every known tag, e.g. "unknown variant `x`, expected one of `started`, `completed`, ...".
std::string unknown_variant(const std::string& tag) {
  std::string message = "unknown variant `" + tag + "`, expected one of ";
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (i > 0) message += ", ";
    message += '`';
    message += kTags[i];
    message += '`';
  }
  return message;
}

}  // namespace

std::string_view AgentEvent::tag() const {
  return std::visit([](const auto& e) { return Meta<std::decay_t<decltype(e)>>::tag; }, value);
}

// Every variant declares a `timestamp` member, so this generic visit compiles for each
// alternative.
Timestamp AgentEvent::timestamp() const {
  return std::visit([](const auto& e) { return e.timestamp; }, value);
}

Result<Json> AgentEvent::to_json() const {
  return std::visit([](const auto& e) { return variant_to_json(e); }, value);
}

Status AgentEvent::write_json(std::string& out) const {
  return std::visit([&](const auto& e) { return variant_write_json(e, out); }, value);
}

// Returns an empty string when writing fails.
std::string AgentEvent::to_text() const {
  std::string out;
  if (!write_json(out)) return {};
  return out;
}

// The tag comes from the "type" member of an object or from element 0 of an array; a missing
// member or an empty array gives "missing field `type`", and a non-string tag is rejected before
// the linear search over `kTags`.
Result<AgentEvent> AgentEvent::from_json(const Json& value) {
  const bool object_form = value.is_object();
  if (!object_form && !value.is_array()) {
    return read::invalid_type(value, "internally tagged enum AgentEvent");
  }
  const Json* tag = nullptr;
  if (object_form) {
    auto it = value.find("type");
    if (it != value.end()) tag = &*it;
  } else if (!value.empty()) {
    tag = &value[0];
  }
  if (tag == nullptr) return read::missing_field("type");
  if (!tag->is_string()) return read::invalid_type(*tag, "variant identifier");
  const std::string& name = tag->get_ref<const std::string&>();
  for (std::size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i] == name) {
      return read_by_index(i, value, object_form, std::make_index_sequence<kVariants>{});
    }
  }
  return Error{unknown_variant(name)};
}

void AgentEvent::fmt_debug(std::string& out) const {
  std::visit([&](const auto& e) { variant_debug(e, out); }, value);
}

std::string AgentEvent::debug_text() const {
  std::string out;
  fmt_debug(out);
  return out;
}

}  // namespace morva
