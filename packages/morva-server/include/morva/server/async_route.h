// Routes whose handler must wait: for the session store's lock, for a timer,
// for I/O. The handler takes its inputs exactly like a plain one (router.h)
// and returns an awaitable answer:
//
//   asio::awaitable<Json> list_sessions(std::shared_ptr<AppState> state);
//   add_async_get(router, "/api/v1/sessions", list_sessions);
//
// The coroutine runs on the connection's executor; while it waits, other
// connections go on being served.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "morva/server/router.h"

namespace morva::server {

struct AsyncEndpoint {
  std::function<boost::asio::awaitable<HttpResponse>(const RequestContext&)> call;
};

namespace detail {

template <class T>
struct AwaitedReply;
template <class T, class E>
struct AwaitedReply<boost::asio::awaitable<T, E>> {
  using type = T;
};

}  // namespace detail

template <class F>
Endpoint make_async_endpoint(F fn) {
  using Sig = detail::Signature<std::decay_t<F>>;
  using Inputs = typename Sig::Inputs;
  using Reply = typename detail::AwaitedReply<typename Sig::Reply>::type;
  static_assert(detail::json_body_only_last<Inputs>(), "the JSON body is extracted last");
  auto endpoint = std::make_shared<AsyncEndpoint>();
  endpoint->call = [fn = std::move(fn)](const RequestContext& context)
      -> boost::asio::awaitable<HttpResponse> {
    Inputs inputs{};
    if (auto rejected = detail::extract_inputs(context, inputs)) co_return rejection_response(*rejected);
    Reply reply = co_await std::apply(fn, std::move(inputs));
    co_return into_response(std::move(reply));
  };
  return Endpoint{{}, std::move(endpoint)};
}

template <class F>
void add_async(Router& router, HttpMethod method, std::string_view path, F fn) {
  router.add(method, path, make_async_endpoint(std::move(fn)));
}
template <class F>
void add_async_get(Router& router, std::string_view path, F fn) {
  add_async(router, HttpMethod::Get, path, std::move(fn));
}
template <class F>
void add_async_post(Router& router, std::string_view path, F fn) {
  add_async(router, HttpMethod::Post, path, std::move(fn));
}
template <class F>
void add_async_put(Router& router, std::string_view path, F fn) {
  add_async(router, HttpMethod::Put, path, std::move(fn));
}
template <class F>
void add_async_delete(Router& router, std::string_view path, F fn) {
  add_async(router, HttpMethod::Delete, path, std::move(fn));
}

}  // namespace morva::server
