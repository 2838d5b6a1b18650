// The whole answer to one request, whatever the transport: the Host and
// Origin screen, the cross-origin preflight, the route table with its
// extraction layer, and the cross-origin headers on the way out. Connections
// of any protocol feed it `HttpRequest`s and write back what it returns.
//
// Immutable once built; shared by every connection and safe to call from any
// number of threads at once.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/answer_budget.h"
#include "http/http_message.h"
#include "http/origin_policy.h"
#include "http/parse_budget.h"
#include "http/router.h"

namespace morva::server {

class HttpService {
 public:
  // Every JSON body the routes read is parsed within `parse_budget`, held
  // until its handler has ended (parse_budget.h).
  HttpService(Router router, OriginPolicy policy,
              std::shared_ptr<ParseBudget> parse_budget = std::make_shared<ParseBudget>());

  // Never fails: a handler that throws is answered 500 here, and logged; a
  // request cancelled while it waits for its parse's turn ends with
  // operation_aborted before its handler has run.
  // A HEAD answer has no body and carries the GET body's length in
  // "content-length" (a streamed answer only when it knows it: see
  // http/answer_body.h); every other answer leaves that field to the transport.
  // With `budgets`, a change that they refuse is answered 503 without its
  // handler (answer_budget.h); the caller admits the answer itself.
  boost::asio::awaitable<HttpResponse> handle(HttpRequest request, const AnswerBudgets* budgets = nullptr) const;

  const Router& router() const { return router_; }
  const OriginPolicy& policy() const { return policy_; }
  const std::shared_ptr<ParseBudget>& parse_budget() const { return parse_budget_; }

 private:
  Router router_;
  OriginPolicy policy_;
  std::shared_ptr<ParseBudget> parse_budget_;
};

// Runs `handle` to completion on a private event loop: for tests and tools
// that have no loop of their own. An answer sent piece by piece
// (http/answer_body.h) comes back whole in `body`.
HttpResponse handle_blocking(const HttpService& service, HttpRequest request);

}  // namespace morva::server
