#include "http/cross_origin.h"

#include <string>

namespace morva::server {
namespace {

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

}  // namespace

std::optional<HttpResponse> screen_request(const OriginPolicy& policy, const HttpRequest& request) {
  // One Host, and one of ours: a re-pointed name (DNS rebinding) names
  // another host, and two Host fields leave open which one a proxy believed.
  const std::string* host = request.host();
  if (!host || request.headers.count("host") != 1 || !policy.host_allowed(*host)) {
    return error_response(403, "host not allowed");
  }
  const std::string* origin = request.headers.find("origin");
  if (origin && (request.headers.count("origin") != 1 || !policy.origin_allowed(*origin))) {
    // A foreign page's request is refused before it can change anything,
    // also the "simple" requests that a browser sends without a preflight.
    return error_response(403, "origin not allowed");
  }
  if (request.method == HttpMethod::Options) return HttpResponse{200, {}, {}, nullptr, nullptr};
  return std::nullopt;
}

void add_cross_origin_headers(const OriginPolicy& policy, const HttpRequest& request, HttpResponse& response) {
  const std::string* origin = request.headers.find("origin");
  const std::string* host = request.host();
  bool trusted = host && request.headers.count("host") == 1 && policy.host_allowed(*host) && origin &&
                 request.headers.count("origin") == 1 && policy.origin_allowed(*origin);
  if (trusted) {
    response.headers.set("access-control-allow-origin", *origin);
    if (request.method == HttpMethod::Options) {
      response.headers.set("access-control-allow-methods", "*");
      response.headers.set("access-control-allow-headers", "*");
    } else {
      response.headers.set("access-control-expose-headers", "*");
    }
  }
  response.headers.set("vary", std::string(kVary));
}

}  // namespace morva::server
