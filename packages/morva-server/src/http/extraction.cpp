// The extraction layer: turns the parts of a request into handler inputs, or
// into the refusal that answers the request instead.
#include <charconv>
#include <cstdint>
#include <string>

#include "morva/model/json.h"
#include "morva/model/unicode.h"
#include "http/router.h"

namespace morva::server {
namespace {

// Value of one hex digit of either case, or -1 for any other character, which percent_decode takes
// as "no escape here".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Puts the message under "error" in a JSON object; rejection_response sends that object with the
// status.
Rejection reject(int status, std::string_view message) {
  return Rejection{status, Json{{"error", message}}};
}

HttpResponse rejection_response(const Rejection& rejection) {
  return json_response(rejection.body, rejection.status);
}

// Each input character yields at most one output byte, so the reserve covers the result. A "%" is
// decoded only when two hex digits follow it; a cut or malformed escape such as "%4" or "%zz" is
// copied as is. A decoded byte may be any value, so callers check UTF-8. Example with
// plus_is_space: "a%41+b" gives "aA b".
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Splits on '&' and drops empty pieces, so "a=1&&b=2" gives two pairs. Each piece splits at its
// first '=': "a=b=c" gives key "a" and value "b=c", and a piece without '=' gets an empty value.
// Keys and values are decoded with '+' as space, and one that is not UTF-8 fails the whole query.
// Repeated keys are all kept, in order.
std::optional<std::vector<std::pair<std::string, std::string>>> decode_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // With no '&' left, the whole rest was this piece; otherwise the '&' is skipped too.
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string key = percent_decode(piece.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1), true);
    if (!is_valid_utf8(key) || !is_valid_utf8(value)) return std::nullopt;
    pairs.emplace_back(std::move(key), std::move(value));
  }
  return pairs;
}

// Judges only the media type before any ';' parameters, after trim_ows and lower_ascii. Example:
// "Application/Problem+JSON; charset=utf-8" becomes "application/problem+json" and passes by its
// suffix. The size check refuses a bare "+json" subtype.
bool is_json_content_type(std::string_view content_type) {
  std::string essence = lower_ascii(trim_ows(content_type.substr(0, content_type.find(';'))));
  auto slash = essence.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == essence.size()) return false;
  std::string_view type = std::string_view(essence).substr(0, slash);
  std::string_view subtype = std::string_view(essence).substr(slash + 1);
  // A blank or a second slash inside the subtype makes it no media type.
  if (subtype.find_first_of(" \t/") != std::string_view::npos) return false;
  if (type == "application" && subtype == "json") return true;
  return subtype.size() > 5 && subtype.ends_with("+json");
}

const std::string* QueryMap::find(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

Rejection undecodable_query() { return reject(400, "invalid query string: not UTF-8 once decoded"); }

Rejection duplicate_query_key(std::string_view key) {
  return reject(400, "invalid query string: duplicate field `" + std::string(key) + "`");
}

std::optional<Rejection> read_query_value(std::string_view, std::string value, std::optional<std::string>& out) {
  out = std::move(value);
  return std::nullopt;
}

std::optional<Rejection> read_query_value(std::string_view key, std::string value,
                                          std::optional<std::uint64_t>& out) {
  std::uint64_t number = 0;
  const char* end = value.data() + value.size();
  // from_chars alone would take a leading "-" for unsigned types on some
  // libraries and stops at the first non-digit: require digits, all of them.
  bool digits_only = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
  auto [stop, error] = std::from_chars(value.data(), end, number);
  // This also refuses a value past the uint64 range, such as "18446744073709551616", which
  // from_chars reports as an error.
  if (!digits_only || error != std::errc() || stop != end) {
    return reject(400, "invalid query string: field `" + std::string(key) + "` must be an unsigned integer");
  }
  out = number;
  return std::nullopt;
}

// Only the exact lowercase words pass; "True", "1" or an empty value are refused.
std::optional<Rejection> read_query_value(std::string_view key, std::string value, std::optional<bool>& out) {
  if (value == "true") {
    out = true;
  } else if (value == "false") {
    out = false;
  } else {
    return reject(400, "invalid query string: field `" + std::string(key) + "` must be true or false");
  }
  return std::nullopt;
}

Extracted<ServerAnswers> extract(const RequestContext& context, std::type_identity<ServerAnswers>) {
  return ServerAnswers{context.server_answers()};
}

Extracted<ClientPresence> extract(const RequestContext& context, std::type_identity<ClientPresence>) {
  return ClientPresence{context.request().client_left};
}

// A path keeps '+' as a literal, so it is decoded without plus_is_space.
Extracted<PathText> extract(const RequestContext& context, std::type_identity<PathText>) {
  // The route table checked at registration that the route has exactly one.
  PathText out{percent_decode(context.path_params().front(), false)};
  if (!is_valid_utf8(out.text)) return reject(400, "invalid path parameter: not UTF-8 once decoded");
  return out;
}

Extracted<QueryMap> extract(const RequestContext& context, std::type_identity<QueryMap>) {
  QueryMap out;
  auto query = context.request().query();
  // A request with no query at all is no error: it gets an empty map.
  if (!query) return out;
  auto pairs = decode_query(*query);
  if (!pairs) return undecodable_query();
  // Assignment by key: for a repeated key the last value wins, so "a=1&a=2" keeps "2".
  for (auto& [key, value] : *pairs) out.values()[std::move(key)] = std::move(value);
  return out;
}

namespace {

bool has_json_content_type(const HttpRequest& request) {
  const std::string* content_type = request.headers.find("content-type");
  return content_type && is_json_content_type(*content_type);
}

}  // namespace

// The body size that extract(JsonBody) would parse, or 0 where it refuses before parsing (no JSON
// content type, or a body over kJsonBodyLimit); an empty body also gives 0.
std::size_t json_text_to_parse(const HttpRequest& request) {
  if (!has_json_content_type(request) || request.body.size() > kJsonBodyLimit) return 0;
  return request.body.size();
}

// Checks run in a fixed order: type (415), then size (413), then the parse (400). An oversized
// body with a wrong type therefore gets 415, and no body over the limit is ever parsed.
Extracted<JsonBody> extract(const RequestContext& context, std::type_identity<JsonBody>) {
  const HttpRequest& request = context.request();
  if (!has_json_content_type(request)) {
    return reject(415, "expected a request with content type application/json");
  }
  if (request.body.size() > kJsonBodyLimit) {
    return reject(413, "request body is larger than " + std::to_string(kJsonBodyLimit) + " bytes");
  }
  auto value = parse_json(request.body);
  if (!value) {
    return reject(400, "request body is not valid JSON (or nests deeper than " + std::to_string(kMaxJsonDepth) +
                           " levels)");
  }
  return JsonBody{std::move(*value)};
}

}  // namespace morva::server
