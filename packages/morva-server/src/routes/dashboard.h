// The dashboard: its page, script and style sheet, served from memory, and the
// page again for every page address no route knows (the script picks the view).
// API paths stay JSON: a mistyped REST path must not look like a success.
#pragma once

#include <type_traits>
#include <string>
#include <string_view>

#include "http/http_message.h"
#include "http/router.h"

namespace morva::server {

// Sent with each of the three files: the page may load script only from this
// origin, never inline, so an escaping slip in a view cannot run a session's
// text as code. Inline styles stay allowed; the views build styled markup.
inline constexpr std::string_view kDashboardContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The raw (still encoded) path of the request, for the fallback.
struct RequestedPath {
  std::string text;
};
Extracted<RequestedPath> extract(const RequestContext& context, std::type_identity<RequestedPath>);

HttpResponse serve_index();
HttpResponse serve_app_js();
HttpResponse serve_style_css();

// True for "/api" and every path under "/api/".
bool is_api_path(std::string_view path);

// 404 {"error": "not found"} for API paths, the page for every other one.
HttpResponse serve_unmatched(RequestedPath path);

}  // namespace morva::server
