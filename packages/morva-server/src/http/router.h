// The route table and the extraction layer.
//
// A route is a method and a path; a path segment "{name}" matches one
// non-empty segment, any other segment matches literally and case-sensitively
// on the still-encoded path, and a literal segment wins over a parameter at
// the same position. The path is matched first and the method second: a known
// path with another method is answered 405 with Allow, never by the fallback.
// HEAD is served by the GET route. There is no trailing-slash folding.
//
// A handler is a plain function or a coroutine whose parameters say what it
// takes, in extraction order; the JSON body always comes last:
//
//   Json get_skill(PathText name);
//   asio::awaitable<Json> get_session(SessionStore sessions, PathText id);
//   router.get("/api/v1/skills/{name}", get_skill);
//   router.get("/api/v1/sessions/{id}", get_session);
//
// Handlers name only what they use. Inputs it can take:
//   SessionStore               the session store (routes/app_state.h)
//   HarnessConfigHandle        the live rule switchboard (routes/app_state.h)
//   PathText                   the one path parameter, percent-decoded
//   QueryMap                   the query string as a map (a later key wins)
//   Query<T>                   the query string read into the record T
//   JsonBody                   the body as one JSON value of any shape
//   ServerAnswers              the server's answer budget (http/answer_budget.h)
//   ClientPresence             whether the client has gone meanwhile
// and any other type with an `extract` overload beside it. The first input
// that cannot be extracted ends the request with that extraction's
// `Rejection` and the handler does not run.
//
// It returns a `Json` (written with status 200 as application/json), a ready
// `HttpResponse`, or either inside `Reply<...>` when it can refuse with a
// `Rejection` of its own; a coroutine returns an `awaitable` of one of these
// and runs on the connection's executor, so that while it waits (for a
// session's lock, say) other connections go on being served.
//
// A route whose path names a parameter its handler does not take, or whose
// handler takes one its path lacks, is refused when it is added.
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
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morva/model/json.h"
#include "morva/model/result.h"
#include "http/http_message.h"

namespace morva::server {

struct AppState;
class AnswerBudget;

// The largest JSON body a route reads. Hook events and batches are small; the
// bound only keeps a client from making the server parse without end.
inline constexpr std::size_t kJsonBodyLimit = 2'097'152;

// A refusal: of the router or the extraction layer before any handler runs,
// or of a handler itself. Its body is the whole answer text's value.
struct Rejection {
  int status = 400;
  Json body;
};

// The system's own form of a refusal: {"error": message}.
Rejection reject(int status, std::string_view message);

// The one place where a refusal becomes an answer.
HttpResponse rejection_response(const Rejection& rejection);

// What a handler that can refuse returns.
template <class T>
using Reply = Result<T, Rejection>;

// What extractors read: one request, the raw (still encoded) texts of the
// route's parameters, and the shared state. Borrowed views: valid while the
// request is being handled.
class RequestContext {
 public:
  RequestContext(const HttpRequest& request, std::vector<std::string_view> path_params,
                 std::shared_ptr<AppState> state, std::shared_ptr<AnswerBudget> server_answers = nullptr)
      : request_(&request),
        path_params_(std::move(path_params)),
        state_(std::move(state)),
        server_answers_(std::move(server_answers)) {}

  const HttpRequest& request() const { return *request_; }
  const std::vector<std::string_view>& path_params() const { return path_params_; }
  const std::shared_ptr<AppState>& state() const { return state_; }
  // The server's answer budget; null when the service runs without one.
  const std::shared_ptr<AnswerBudget>& server_answers() const { return server_answers_; }

 private:
  const HttpRequest* request_;
  std::vector<std::string_view> path_params_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<AnswerBudget> server_answers_;
};

// ---- Handler inputs -------------------------------------------------------

struct PathText {
  std::string text;
};

// The server's answer budget (http/answer_budget.h), for a handler whose
// answer keeps something shared that counts there; null when the service
// runs without one (handle_blocking).
struct ServerAnswers {
  std::shared_ptr<AnswerBudget> budget;
};

// The answer to a request whose client left while it waited for its turn
// (to be parsed, or a batch's): nothing of it was applied, and no one reads it.
inline constexpr std::string_view kClientLeftMessage = "the client left before the request was handled: nothing was applied";

// Whether the request's client has gone by now (HttpRequest::client_left):
// never, where its transport cannot tell.
struct ClientPresence {
  std::function<bool()> left;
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
//     return std::array{QueryField<T>{"framework", &T::framework},
//                       QueryField<T>{"limit", &T::limit}, ...};
//   }
// A member is an optional text, unsigned integer (decimal digits only, up to
// 2^64 - 1) or boolean ("true" or "false"); a value of another shape is
// refused with 400. Keys the record does not list are ignored; a listed key
// given twice is refused.
template <class T>
struct QueryField {
  using Member = std::variant<std::optional<std::string> T::*, std::optional<std::uint64_t> T::*,
                              std::optional<bool> T::*>;
  constexpr QueryField(std::string_view key, std::optional<std::string> T::*member) : key(key), member(member) {}
  constexpr QueryField(std::string_view key, std::optional<std::uint64_t> T::*member) : key(key), member(member) {}
  constexpr QueryField(std::string_view key, std::optional<bool> T::*member) : key(key), member(member) {}

  std::string_view key;
  Member member;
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

// An extractor for type T is an overload
//   Result<T, Rejection> extract(const RequestContext&, std::type_identity<T>);
// found next to T.
template <class T>
using Extracted = Result<T, Rejection>;

Extracted<PathText> extract(const RequestContext& context, std::type_identity<PathText>);
Extracted<ServerAnswers> extract(const RequestContext& context, std::type_identity<ServerAnswers>);
Extracted<ClientPresence> extract(const RequestContext& context, std::type_identity<ClientPresence>);
Extracted<QueryMap> extract(const RequestContext& context, std::type_identity<QueryMap>);
Extracted<JsonBody> extract(const RequestContext& context, std::type_identity<JsonBody>);
// The bytes of JSON text the JsonBody extraction will parse: the body, or 0
// when it refuses the request unparsed.
std::size_t json_text_to_parse(const HttpRequest& request);

Rejection duplicate_query_key(std::string_view key);
Rejection undecodable_query();
// Reads one query value into a typed member; nullopt when it has the shape.
std::optional<Rejection> read_query_value(std::string_view key, std::string value,
                                          std::optional<std::string>& out);
std::optional<Rejection> read_query_value(std::string_view key, std::string value,
                                          std::optional<std::uint64_t>& out);
std::optional<Rejection> read_query_value(std::string_view key, std::string value,
                                          std::optional<bool>& out);

template <class T>
Extracted<Query<T>> extract(const RequestContext& context, std::type_identity<Query<T>>) {
  Query<T> out{};
  auto query = context.request().query();
  if (!query) return out;
  auto pairs = decode_query(*query);
  if (!pairs) return undecodable_query();
  constexpr auto fields = T::query_fields();
  std::array<bool, fields.size()> seen{};
  for (auto& [key, value] : *pairs) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      if (seen[i]) return duplicate_query_key(key);
      seen[i] = true;
      auto refused = std::visit(
          [&](auto member) { return read_query_value(key, std::move(value), out.value.*member); },
          fields[i].member);
      if (refused) return std::move(*refused);
    }
  }
  return out;
}

// ---- Endpoints --------------------------------------------------------------

// What a route runs: a plain call, or (for a coroutine handler) an awaitable
// one that the HTTP service awaits. Exactly one is set.
struct Endpoint {
  std::function<HttpResponse(const RequestContext&)> call;
  std::function<boost::asio::awaitable<HttpResponse>(const RequestContext&)> call_async;
  // The handler takes a JsonBody: its parse is reserved before it runs.
  bool reads_json_body = false;
};

inline HttpResponse into_response(Json value) { return json_response(value); }
inline HttpResponse into_response(HttpResponse response) { return response; }
template <class T>
HttpResponse into_response(Reply<T> reply) {
  if (!reply.ok()) return rejection_response(reply.error());
  return into_response(std::move(reply).value());
}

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

template <class T>
struct Awaited {
  static constexpr bool is_coroutine = false;
};
template <class T, class E>
struct Awaited<boost::asio::awaitable<T, E>> {
  static constexpr bool is_coroutine = true;
  using type = T;
};

template <class Tuple, class Input>
constexpr std::size_t count_inputs() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return (std::size_t{0} + ... + (std::is_same_v<std::tuple_element_t<I, Tuple>, Input> ? 1 : 0));
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class Tuple>
constexpr bool json_body_only_last() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    constexpr std::size_t n = sizeof...(I);
    return ((!std::is_same_v<std::tuple_element_t<I, Tuple>, JsonBody> || I + 1 == n) && ...);
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class Tuple>
struct Slots;
template <class... A>
struct Slots<std::tuple<A...>> {
  using type = std::tuple<std::optional<A>...>;
};

// Extracts every input in order and stops at the first refusal.
template <class Inputs>
std::optional<Rejection> extract_inputs(const RequestContext& context, typename Slots<Inputs>::type& slots) {
  std::optional<Rejection> rejected;
  std::apply(
      [&](auto&... slot) {
        auto fill = [&](auto& one) {
          using T = typename std::remove_reference_t<decltype(one)>::value_type;
          auto extracted = extract(context, std::type_identity<T>{});
          if (!extracted.ok()) {
            rejected = std::move(extracted).take_error();
            return false;
          }
          one.emplace(std::move(extracted).value());
          return true;
        };
        bool complete = (fill(slot) && ...);
        (void)complete;
        (void)fill;  // a handler without inputs never calls it
      },
      slots);
  return rejected;
}

template <class F, class Slots>
decltype(auto) call_with(F& fn, Slots& slots) {
  return std::apply([&](auto&... slot) -> decltype(auto) { return fn(std::move(*slot)...); }, slots);
}

}  // namespace detail

// The number of path parameters a handler takes (0 or 1).
template <class F>
constexpr std::size_t path_inputs_of() {
  return detail::count_inputs<typename detail::Signature<std::decay_t<F>>::Inputs, PathText>();
}

// Wraps a handler function, lambda or coroutine into an endpoint.
template <class F>
Endpoint make_endpoint(F fn) {
  using Sig = detail::Signature<std::decay_t<F>>;
  using Inputs = typename Sig::Inputs;
  using SlotTuple = typename detail::Slots<Inputs>::type;
  static_assert(detail::json_body_only_last<Inputs>(), "the JSON body is extracted last");
  static_assert(detail::count_inputs<Inputs, PathText>() <= 1, "a route has at most one path parameter");
  constexpr bool reads_json_body = detail::count_inputs<Inputs, JsonBody>() > 0;
  if constexpr (detail::Awaited<typename Sig::Reply>::is_coroutine) {
    return Endpoint{{}, [fn = std::move(fn)](const RequestContext& context) -> boost::asio::awaitable<HttpResponse> {
      SlotTuple slots;
      if (auto rejected = detail::extract_inputs<Inputs>(context, slots)) co_return rejection_response(*rejected);
      co_return into_response(co_await detail::call_with(fn, slots));
    }, reads_json_body};
  } else {
    return Endpoint{[fn = std::move(fn)](const RequestContext& context) -> HttpResponse {
      SlotTuple slots;
      if (auto rejected = detail::extract_inputs<Inputs>(context, slots)) return rejection_response(*rejected);
      return into_response(detail::call_with(fn, slots));
    }, {}, reads_json_body};
  }
}

// ---- The table ----------------------------------------------------------------

class Router {
 public:
  explicit Router(std::shared_ptr<AppState> state);
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  ~Router();

  // Registers `endpoint` for `method` on `path`, which starts with "/", and
  // whose handler takes `path_inputs` path parameters. Registering a method
  // twice on one path, two parameter names at one position, or a handler
  // whose path parameters differ from the path's, is a programming error
  // (std::logic_error) found at start-up.
  void add(HttpMethod method, std::string_view path, Endpoint endpoint, std::size_t path_inputs);

  template <class F>
  void get(std::string_view path, F fn) { add_handler(HttpMethod::Get, path, std::move(fn)); }
  template <class F>
  void post(std::string_view path, F fn) { add_handler(HttpMethod::Post, path, std::move(fn)); }
  template <class F>
  void put(std::string_view path, F fn) { add_handler(HttpMethod::Put, path, std::move(fn)); }
  template <class F>
  void del(std::string_view path, F fn) { add_handler(HttpMethod::Delete, path, std::move(fn)); }

  // Answers every path that no route names, whatever the method. The
  // handler takes no path parameter.
  void set_fallback(Endpoint endpoint);
  template <class F>
  void fallback(F fn) {
    static_assert(path_inputs_of<F>() == 0, "the fallback has no path parameter");
    set_fallback(make_endpoint(std::move(fn)));
  }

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
  template <class F>
  void add_handler(HttpMethod method, std::string_view path, F fn) {
    add(method, path, make_endpoint(std::move(fn)), path_inputs_of<F>());
  }

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morva::server
