// The cross-origin layer between the transport and the router: the Host and
// Origin screen of OriginPolicy, the preflight answer, and the headers every
// answer carries. Pure functions of a request; any thread.
#pragma once

#include <optional>

#include "http/http_message.h"
#include "http/origin_policy.h"

namespace morva::server {

// The answer that ends the request before routing: a refusal (403) for a
// foreign Host or Origin, or the answer to an OPTIONS request (200, empty).
// nullopt lets the request through to the router.
std::optional<HttpResponse> screen_request(const OriginPolicy& policy, const HttpRequest& request);

// Adds the cross-origin headers to an answer: the request's own Origin when
// the policy allows it, and Vary on every answer, since the headers depend on
// the Origin and a cache must not hand one origin's answer to another.
void add_cross_origin_headers(const OriginPolicy& policy, const HttpRequest& request, HttpResponse& response);

}  // namespace morva::server
