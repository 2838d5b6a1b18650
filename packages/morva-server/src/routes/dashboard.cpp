/*
 * Serves the dashboard's three embedded files and answers every unmatched request: an API path
 * gets a JSON 404, any other path gets the page. Each file goes through asset, which sets the
 * content type, the security policy and nosniff, and puts the text in the body.
 */
#include "routes/dashboard.h"

#include "assets/assets.h"
#include "routes/routes.h"

namespace morva::server {

void add_dashboard_routes(Router& router) {
  router.get("/", serve_index);
  router.get("/app.js", serve_app_js);
  router.get("/style.css", serve_style_css);
  router.fallback(serve_unmatched);
}

namespace {

// No caching, validation or compression headers: the texts change with the
// server's build, and a stale script against new routes is worse than a load.
HttpResponse asset(std::string_view body, std::string content_type) {
  HttpResponse response;
  response.headers.set("Content-Type", std::move(content_type));
  response.headers.set("Content-Security-Policy", std::string(kDashboardContentSecurityPolicy));
  // nosniff holds the browser to the declared type, so the script and the style sheet are used
  // only as sent.
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.body = std::string(body);
  return response;
}

}  // namespace

Extracted<RequestedPath> extract(const RequestContext& context, std::type_identity<RequestedPath>) {
  // The path is kept as sent, without decoding, so an encoded spelling of the /api prefix does not
  // count as an API path.
  return RequestedPath{std::string(context.request().path())};
}

HttpResponse serve_index() { return asset(assets::index_html(), "text/html; charset=utf-8"); }

HttpResponse serve_app_js() { return asset(assets::app_js(), "application/javascript; charset=utf-8"); }

HttpResponse serve_style_css() { return asset(assets::style_css(), "text/css; charset=utf-8"); }

// "/apix" is not an API path: the prefix must end at a slash or at the end of the path.
bool is_api_path(std::string_view path) { return path == "/api" || path.starts_with("/api/"); }

HttpResponse serve_unmatched(RequestedPath path) {
  if (is_api_path(path.text)) return error_response(404, "not found");
  return serve_index();
}

}  // namespace morva::server
