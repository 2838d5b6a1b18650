/*
 * Implements the plain helpers behind the transport-neutral request and response. It estimates
 * what a request head will hold, for the heads budget to reserve before copying, and copies a
 * stream frame's three pieces as one run of bytes. It also maps methods to and from their exact
 * texts, folds header case in ASCII alone, and keeps header fields in arrival order. Finally it
 * splits a request target into path and query and builds the JSON answers that handlers return.
 */
#include "http/http_message.h"

#include <algorithm>
#include <array>

namespace morva::server {

// Per field beside its text: the parser's node (its links, about 64 bytes)
// and the request's pair of strings (64, twice that while its vector grows).
constexpr std::size_t kHeadBytesPerField = 192;

// Text counts twice, once for the parser's copy and once for the request's: 10 fields of 500 bytes
// in all give 1000 + 10 × 192 = 2920.
std::size_t head_heap_bytes(std::size_t fields, std::size_t text_bytes) {
  return 2 * text_bytes + fields * kHeadBytesPerField;
}

// Per field beside its text: the request's pair of strings (64), twice that
// while its vector grows.
constexpr std::size_t kDecodedBytesPerField = 128;

// A field "host" with an 11-byte value reserves 4 + 11 + 128 = 143 bytes.
std::size_t decoded_field_bytes(std::size_t name_bytes, std::size_t value_bytes) {
  return name_bytes + value_bytes + kDecodedBytesPerField;
}

// Walks head, shared text and tail as one sequence; `from` skips whole pieces and is then spent.
// With head 3, text 10, tail 2, from 5 and n 4: the head is skipped (from becomes 2), then 4 bytes
// come from the text. Fewer than `n` come back when the frame ends first.
std::size_t StreamFrame::copy(std::size_t from, char* out, std::size_t n) const {
  std::size_t copied = 0;
  for (std::string_view piece : {head, shared_text(), tail}) {
    if (from >= piece.size()) {
      from -= piece.size();
      continue;
    }
    const std::size_t take = std::min(n - copied, piece.size() - from);
    std::copy_n(piece.data() + from, take, out + copied);
    copied += take;
    from = 0;
    if (copied == n) break;
  }
  return copied;
}

// Sized to the whole frame first, so the one copy fills every byte.
std::string StreamFrame::text() const {
  std::string out(size(), '\0');
  copy(0, out.data(), out.size());
  return out;
}

namespace {

constexpr std::array<std::pair<HttpMethod, std::string_view>, 7> kMethodTexts{{
    {HttpMethod::Get, "GET"},
    {HttpMethod::Head, "HEAD"},
    {HttpMethod::Post, "POST"},
    {HttpMethod::Put, "PUT"},
    {HttpMethod::Delete, "DELETE"},
    {HttpMethod::Options, "OPTIONS"},
    {HttpMethod::Patch, "PATCH"},
}};

// Changes only A to Z, so no locale can change how names compare.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

HttpMethod parse_http_method(std::string_view text) {
  for (const auto& [method, name] : kMethodTexts) {
    if (name == text) return method;
  }
  return HttpMethod::Other;
}

// `Other` has no entry in the table and gives an empty text.
std::string_view http_method_text(HttpMethod method) {
  for (const auto& [m, name] : kMethodTexts) {
    if (m == method) return name;
  }
  return "";
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

void HttpHeaders::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// The new field goes last in arrival order, not where the old ones stood.
void HttpHeaders::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& field) { return equals_ignoring_case(field.first, name); });
}

// The pointer lies in the vector and is invalidated by a later add, set or remove.
const std::string* HttpHeaders::find(std::string_view name) const {
  for (const auto& field : fields_) {
    if (equals_ignoring_case(field.first, name)) return &field.second;
  }
  return nullptr;
}

std::size_t HttpHeaders::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      fields_.begin(), fields_.end(), [&](const Field& field) { return equals_ignoring_case(field.first, name); }));
}

std::string_view HttpRequest::path() const {
  std::string_view rest = target;
  rest = rest.substr(0, rest.find_first_of("?#"));
  // Absolute form ("http://host/path"), as a client talking to a proxy sends it.
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos && !rest.starts_with('/')) {
    rest.remove_prefix(scheme_end + 3);
    auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  return rest;
}

std::optional<std::string_view> HttpRequest::query() const {
  std::string_view text = target;
  auto mark = text.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  text.remove_prefix(mark + 1);
  return text.substr(0, text.find('#'));
}

// For `Other`, method_text is empty, since no text is known.
HttpRequest make_request(HttpMethod method, std::string target, std::string body) {
  HttpRequest request;
  request.method = method;
  request.method_text = std::string(http_method_text(method));
  request.target = std::move(target);
  request.body = std::move(body);
  return request;
}

HttpResponse json_response(const Json& value, int status) {
  return json_text_response(to_json_compact(value), status);
}

// `add` suffices: the headers are new, so this leaves one content-type field.
HttpResponse json_text_response(std::string text, int status) {
  HttpResponse response;
  response.status = status;
  response.headers.add("content-type", "application/json");
  response.body = std::move(text);
  return response;
}

HttpResponse error_response(int status, std::string_view message) {
  return json_response(Json::object({{"error", std::string(message)}}), status);
}

}  // namespace morva::server
