#include "http/http_service.h"

#include <chrono>
#include <exception>
#include <string>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/answer_body.h"
#include "http/cross_origin.h"
#include "morva/server/logging.h"

namespace morva::server {

namespace asio = boost::asio;

namespace {

// A handler its client cancelled (a stream reset, a connection gone) stops
// at our request where it waits: nobody reads its answer. Anything else it
// throws is a failure, cancelled or not.
bool is_cancellation(const std::exception_ptr& failure, const asio::cancellation_state& cancel) {
  if (cancel.cancelled() == asio::cancellation_type::none) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    // A channel's wait says so in words of its own.
    return error.code() == asio::error::operation_aborted ||
           error.code() == asio::experimental::error::channel_cancelled;
  } catch (...) {
    return false;
  }
}

}  // namespace

HttpService::HttpService(Router router, OriginPolicy policy, std::shared_ptr<ParseBudget> parse_budget)
    : router_(std::move(router)), policy_(std::move(policy)), parse_budget_(std::move(parse_budget)) {}

asio::awaitable<HttpResponse> HttpService::handle(HttpRequest request, const AnswerBudgets* budgets) const {
  HttpResponse response;
  if (auto early = screen_request(policy_, request)) {
    response = std::move(*early);
  } else {
    Router::Match match = router_.match(request.method, request.path());
    if (match.kind == Router::Match::Kind::MethodNotAllowed) {
      response = error_response(405, "method not allowed");
      response.headers.set("allow", std::move(match.allow));
    } else if (budgets && !budgets->admit_request(request.method)) {
      response = over_budget_response(budgets->whose_room_refused_request());
    } else {
      const Endpoint& endpoint = *match.endpoint;
      // Outside the handler's failures: a cancelled wait ends the request.
      ParseLease parse;
      if (endpoint.reads_json_body && json_text_to_parse(request) > 0) {
        // A large body whose client has left already is not even measured:
        // clients that post and go could otherwise keep every thread busy.
        const bool large = request.body.size() > kSmallParseReservation;
        if (large && request.client_left && request.client_left()) co_return error_response(503, kClientLeftMessage);
        const std::uint64_t bytes = ParseBudget::reservation(request.body);
        parse = parse_budget_->try_reserve(bytes);
        if (!parse) {
          parse = co_await parse_budget_->reserve(bytes);
          // It waited behind other bodies, and its client left meanwhile:
          // nothing of it is parsed or applied, and no one reads the answer.
          if (request.client_left && request.client_left()) co_return error_response(503, kClientLeftMessage);
        }
      }
      RequestContext context(request, std::move(match.params), router_.state(),
                             budgets ? budgets->server : nullptr);
      const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
      bool failed = false;
      try {
        if (endpoint.call_async) {
          response = co_await endpoint.call_async(context);
        } else {
          response = endpoint.call(context);
        }
      } catch (...) {
        if (!is_cancellation(std::current_exception(), cancel)) {
          log_failure(std::current_exception(), kServerLogTarget, "Handler failed",
                      {{"method", request.method_text}, {"path", request.path()}});
        }
        failed = true;
      }
      // The tree is gone with the handler: what it stored is counted by the store.
      parse.release();
      if (failed) response = error_response(500, "internal error");
    }
  }
  add_cross_origin_headers(policy_, request, response);
  if (request.method == HttpMethod::Head && !response.stream) {
    response.headers.set("content-length", std::to_string(response.body.size()));
    response.body.clear();
  }
  co_return response;
}

// How long handle_blocking waits for a streamed body's next step before it
// takes the body as ended: far longer than any lock is held in a test.
constexpr std::chrono::seconds kDrainWait{30};

HttpResponse handle_blocking(const HttpService& service, HttpRequest request) {
  const bool head = request.method == HttpMethod::Head;
  asio::io_context loop;
  auto answer = asio::co_spawn(loop, service.handle(std::move(request)), asio::use_future);
  loop.run();
  HttpResponse response = answer.get();
  // An answer that ends by itself comes whole, as if built: its frames may
  // wait for coroutines on this loop, which run here.
  if (response.stream && response.stream->finite()) {
    if (!head) {
      // A body may wait on another thread (a session's lock it holds), whose
      // release posts the waiting coroutine to this loop: the loop waits for
      // that post instead of returning at once for want of work.
      auto busy = asio::make_work_guard(loop);
      response.body = drain_body(*response.stream, [&loop] {
        loop.restart();
        const bool ran = loop.run_one_for(kDrainWait) > 0;
        loop.poll();
        return ran;
      });
    }
    response.stream = nullptr;
    // The loop outlives whatever another thread still counts on it (a lock's
    // release that has posted to it and not yet returned).
    loop.restart();
    loop.run();
  }
  return response;
}

}  // namespace morva::server
