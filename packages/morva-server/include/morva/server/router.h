// The route table and the extraction layer.
//
// A route is a method and a path; a path segment "{name}" matches one
// non-empty segment, any other segment matches literally and case-sensitively
// on the still-encoded path, and a literal segment wins over a parameter at
// the same position. The path is matched first and the method second: a known
// path with another method is answered 405 with Allow, never by the fallback.
// HEAD is served by the GET route. There is no trailing-slash folding.
//
// A handler is a plain function whose parameters say what it takes, in
// extraction order; the JSON body always comes last:
//
//   Json get_session(std::shared_ptr<AppState> state, PathText id);
//   router.get("/api/v1/sessions/{id}", get_session);
//
// It returns a `Json` (written with status 200 as application/json) or a
// ready `HttpResponse`. Inputs it can take:
//   std::shared_ptr<AppState>  the shared state
//   PathText                   the one path parameter, percent-decoded
//   QueryMap                   the query string as a map (a later key wins)
//   Query<T>                   the query string read into the record T
//   JsonBody                   the body as one JSON value of any shape
// The first input that cannot be extracted ends the request with that
// extraction's `Rejection` and the handler does not run.
//
// Handlers that must wait (for a lock, for I/O) are registered through
// async_route.h instead; the rest of this header has no Asio in it.
//
// Thread safety: the router is built on one thread, then only read; any number
// of connections may match and call through it at once.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "morva/model/json.h"
#include "morva/server/http_message.h"

namespace morva::server {

struct AppState;

// The largest JSON body a route reads. Hook events and batches are small; the
// bound only keeps a client from making the server parse without end.
inline constexpr std::size_t kJsonBodyLimit = 2'097'152;

// A request that the router or the extraction layer refuses before any
// handler runs.
struct Rejection {
  int status = 400;
  std::string message;
};

// The one place where a refusal becomes an answer: {"error": message}.
HttpResponse rejection_response(const Rejection& rejection);

// What extractors read: one request, the raw (still encoded) texts of the
// route's parameters, and the shared state. Borrowed views: valid while the
// request is being handled.
class RequestContext {
 public:
  RequestContext(const HttpRequest& request, std::vector<std::string_view> path_params,
                 std::shared_ptr<AppState> state)
      : request_(&request), path_params_(std::move(path_params)), state_(std::move(state)) {}

  const HttpRequest& request() const { return *request_; }
  const std::vector<std::string_view>& path_params() const { return path_params_; }
  const std::shared_ptr<AppState>& state() const { return state_; }

 private:
  const HttpRequest* request_;
  std::vector<std::string_view> path_params_;
  std::shared_ptr<AppState> state_;
};

// ---- Handler inputs -------------------------------------------------------

struct PathText {
  std::string text;
};

class QueryMap {
 public:
  const std::string* find(std::string_view key) const;
  const std::map<std::string, std::string, std::less<>>& values() const { return values_; }
  std::map<std::string, std::string, std::less<>>& values() { return values_; }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// One key of a query record: T lists its keys in a static member function
//   static constexpr auto query_fields() {
//     return std::array{QueryField<T>{"framework", &T::framework}, ...};
//   }
// Keys the record does not list are ignored; a listed key given twice is
// refused.
template <class T>
struct QueryField {
  std::string_view key;
  std::optional<std::string> T::*member;
};

template <class T>
struct Query {
  T value;
};

struct JsonBody {
  Json value;
};

// ---- Extraction -------------------------------------------------------------

// Percent-decodes `text`; malformed escapes stay as they are. `plus_is_space`
// is the form-encoding rule of query strings.
std::string percent_decode(std::string_view text, bool plus_is_space);

// The decoded key/value pairs of a query string in order; a piece without "="
// is a key with an empty value, empty pieces are skipped. Refused when a
// decoded key or value is not UTF-8.
std::optional<std::vector<std::pair<std::string, std::string>>> decode_query(std::string_view query);

// "application/json" with or without parameters, or any type with a "+json"
// suffix; case-insensitive.
bool is_json_content_type(std::string_view content_type);

std::optional<Rejection> extract(const RequestContext& context, std::shared_ptr<AppState>& out);
std::optional<Rejection> extract(const RequestContext& context, PathText& out);
std::optional<Rejection> extract(const RequestContext& context, QueryMap& out);
std::optional<Rejection> extract(const RequestContext& context, JsonBody& out);

std::optional<Rejection> duplicate_query_key(std::string_view key);
Rejection undecodable_query();

template <class T>
std::optional<Rejection> extract(const RequestContext& context, Query<T>& out) {
  out.value = T{};
  auto query = context.request().query();
  if (!query) return std::nullopt;
  auto pairs = decode_query(*query);
  if (!pairs) return undecodable_query();
  constexpr auto fields = T::query_fields();
  std::array<bool, fields.size()> seen{};
  for (auto& [key, value] : *pairs) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      if (seen[i]) return duplicate_query_key(key);
      seen[i] = true;
      out.value.*(fields[i].member) = std::move(value);
    }
  }
  return std::nullopt;
}

// ---- Endpoints --------------------------------------------------------------

struct AsyncEndpoint;  // async_route.h

// What a route runs: a synchronous call, or (when `async` is set) a coroutine
// that the HTTP service awaits.
struct Endpoint {
  std::function<HttpResponse(const RequestContext&)> call;
  std::shared_ptr<const AsyncEndpoint> async;
};

inline HttpResponse into_response(Json value) { return json_response(value); }
inline HttpResponse into_response(HttpResponse response) { return response; }

namespace detail {

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Reply = R;
  using Inputs = std::tuple<std::remove_cvref_t<A>...>;
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (*)(A...)> {};

template <class Tuple>
constexpr bool json_body_only_last() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    constexpr std::size_t n = sizeof...(I);
    return ((!std::is_same_v<std::tuple_element_t<I, Tuple>, JsonBody> || I + 1 == n) && ...);
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// Extracts every input in order and stops at the first refusal.
template <class Inputs>
std::optional<Rejection> extract_inputs(const RequestContext& context, Inputs& inputs) {
  std::optional<Rejection> rejected;
  std::apply(
      [&](auto&... slot) {
        bool complete = (((rejected = extract(context, slot)), !rejected.has_value()) && ...);
        (void)complete;
      },
      inputs);
  return rejected;
}

}  // namespace detail

// Wraps a plain handler function (or lambda) into an endpoint.
template <class F>
Endpoint make_endpoint(F fn) {
  using Sig = detail::Signature<std::decay_t<F>>;
  using Inputs = typename Sig::Inputs;
  static_assert(detail::json_body_only_last<Inputs>(), "the JSON body is extracted last");
  return Endpoint{[fn = std::move(fn)](const RequestContext& context) -> HttpResponse {
    Inputs inputs{};
    if (auto rejected = detail::extract_inputs(context, inputs)) return rejection_response(*rejected);
    return into_response(std::apply(fn, std::move(inputs)));
  }, nullptr};
}

// ---- The table ----------------------------------------------------------------

class Router {
 public:
  explicit Router(std::shared_ptr<AppState> state);
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  ~Router();

  // Registers `endpoint` for `method` on `path`, which starts with "/".
  // Registering a method twice on one path, or two parameter names at one
  // position, is a programming error (std::logic_error).
  void add(HttpMethod method, std::string_view path, Endpoint endpoint);

  template <class F>
  void get(std::string_view path, F fn) { add(HttpMethod::Get, path, make_endpoint(std::move(fn))); }
  template <class F>
  void post(std::string_view path, F fn) { add(HttpMethod::Post, path, make_endpoint(std::move(fn))); }
  template <class F>
  void put(std::string_view path, F fn) { add(HttpMethod::Put, path, make_endpoint(std::move(fn))); }
  template <class F>
  void del(std::string_view path, F fn) { add(HttpMethod::Delete, path, make_endpoint(std::move(fn))); }

  // Answers every path that no route names, whatever the method.
  void set_fallback(Endpoint endpoint);
  template <class F>
  void fallback(F fn) { set_fallback(make_endpoint(std::move(fn))); }

  struct Match {
    enum class Kind { Found, MethodNotAllowed, NoRoute };
    Kind kind = Kind::NoRoute;
    const Endpoint* endpoint = nullptr;     // Found: the route's; NoRoute: the fallback
    std::vector<std::string_view> params;   // Found: raw parameter texts, views into `path`
    std::string allow;                      // MethodNotAllowed: "GET, HEAD, POST" ...
  };
  Match match(HttpMethod method, std::string_view path) const;

  const std::shared_ptr<AppState>& state() const;

  // Every registered (method, path) in registration order.
  std::vector<std::pair<HttpMethod, std::string>> routes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morva::server
