/*
 * Routes are kept as a tree of path segments: each node holds literal children keyed by text, at
 * most one parameter child with its name, and the endpoints registered for each method at that
 * point. `add` checks a route's path, walks or grows the tree along it, and records the route in
 * registration order. `match` splits the request path and searches the tree, trying literals
 * before the parameter and backtracking when a branch fails. It then picks the endpoint by method,
 * answering HEAD with GET, or builds the Allow list; a path that reaches no route gets the
 * fallback.
 */
#include "http/router.h"

#include <stdexcept>

namespace morva::server {
namespace {

// The order in which an Allow list names methods.
constexpr HttpMethod kAllowOrder[] = {HttpMethod::Get,    HttpMethod::Head,  HttpMethod::Post,
                                      HttpMethod::Put,    HttpMethod::Delete, HttpMethod::Patch,
                                      HttpMethod::Options};

// Callers must pass a path starting with "/". Every slash ends a segment, so empty segments are
// kept: "/a//b/" gives "a", "", "b", "". "/" gives one empty segment.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  path.remove_prefix(1);  // the leading "/"
  for (;;) {
    auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// "{}" counts as a parameter whose name is empty.
bool is_parameter(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

struct Router::Impl {
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::unique_ptr<Node> parameter;
    std::string parameter_name;
    std::vector<std::pair<HttpMethod, Endpoint>> methods;

    const Endpoint* endpoint_for(HttpMethod method) const {
      for (const auto& [m, endpoint] : methods) {
        if (m == method) return &endpoint;
      }
      return nullptr;
    }
  };

  // Literal children first; a parameter child only when the literal branch
  // holds no route for the rest of the path.
  static const Node* find(const Node& node, const std::vector<std::string_view>& segments, std::size_t index,
                          std::vector<std::string_view>& params) {
    // A node without methods is no match, so the search can step back and try a parameter branch
    // higher up.
    if (index == segments.size()) return node.methods.empty() ? nullptr : &node;
    std::string_view segment = segments[index];
    if (auto it = node.literals.find(segment); it != node.literals.end()) {
      if (const Node* found = find(*it->second, segments, index + 1, params)) return found;
    }
    // An empty segment never binds a parameter: "/a//b" cannot match "/a/{x}/b".
    if (node.parameter && !segment.empty()) {
      params.push_back(segment);
      if (const Node* found = find(*node.parameter, segments, index + 1, params)) return found;
      // Drops the segment pushed above, so `params` holds only the segments of the branch that
      // finally matched.
      params.pop_back();
    }
    return nullptr;
  }

  std::shared_ptr<AppState> state;
  Node root;
  Endpoint fallback;
  std::vector<std::pair<HttpMethod, std::string>> registered;
};

// Until `set_fallback` replaces it, an unmatched path is answered 404.
Router::Router(std::shared_ptr<AppState> state) : impl_(std::make_unique<Impl>()) {
  impl_->state = std::move(state);
  impl_->fallback = make_endpoint([] { return error_response(404, "not found"); });
}

Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
Router::~Router() = default;

void Router::add(HttpMethod method, std::string_view path, Endpoint endpoint, std::size_t path_inputs) {
  if (!path.starts_with('/')) throw std::logic_error("route path must start with '/': " + std::string(path));
  std::size_t path_params = 0;
  // The count is checked before any node is made. The name and whole-segment checks below may
  // throw after some nodes already exist.
  for (std::string_view segment : split_segments(path)) path_params += is_parameter(segment) ? 1 : 0;
  if (path_params != path_inputs) {
    throw std::logic_error("route " + std::string(path) + " has " + std::to_string(path_params) +
                           " path parameters, its handler takes " + std::to_string(path_inputs));
  }
  // HEAD and OPTIONS are refused here, so `methods` never holds them, and OPTIONS never shows up
  // in an Allow list.
  if (method == HttpMethod::Head || method == HttpMethod::Options || method == HttpMethod::Other) {
    throw std::logic_error("HEAD follows GET and OPTIONS is answered before routing");
  }
  Impl::Node* node = &impl_->root;
  for (std::string_view segment : split_segments(path)) {
    if (is_parameter(segment)) {
      std::string name(segment.substr(1, segment.size() - 2));
      if (!node->parameter) {
        node->parameter = std::make_unique<Impl::Node>();
        node->parameter_name = name;
      } else if (node->parameter_name != name) {
        throw std::logic_error("two parameter names at one position: " + std::string(path));
      }
      node = node->parameter.get();
    } else {
      if (segment.find_first_of("{}") != std::string_view::npos) {
        throw std::logic_error("a parameter must be a whole segment: " + std::string(path));
      }
      // `operator[]` inserts a null child for a new segment, which is then filled in.
      auto& child = node->literals[std::string(segment)];
      if (!child) child = std::make_unique<Impl::Node>();
      node = child.get();
    }
  }
  if (node->endpoint_for(method)) {
    throw std::logic_error("route registered twice: " + std::string(http_method_text(method)) + " " +
                           std::string(path));
  }
  node->methods.emplace_back(method, std::move(endpoint));
  impl_->registered.emplace_back(method, std::string(path));
}

void Router::set_fallback(Endpoint endpoint) { impl_->fallback = std::move(endpoint); }

Router::Match Router::match(HttpMethod method, std::string_view path) const {
  Match result;
  if (!path.starts_with('/')) {
    result.endpoint = &impl_->fallback;
    return result;
  }
  std::vector<std::string_view> segments = split_segments(path);
  std::vector<std::string_view> params;
  const Impl::Node* node = Impl::find(impl_->root, segments, 0, params);
  if (!node) {
    result.endpoint = &impl_->fallback;
    return result;
  }
  // HEAD has no routes of its own, so it looks up GET.
  const Endpoint* endpoint = node->endpoint_for(method == HttpMethod::Head ? HttpMethod::Get : method);
  if (endpoint) {
    result.kind = Match::Kind::Found;
    result.endpoint = endpoint;
    result.params = std::move(params);
    return result;
  }
  // Reached only when the path has a route but not for this method, so at least one method gets
  // listed.
  result.kind = Match::Kind::MethodNotAllowed;
  // HEAD is listed whenever GET is present. A path with GET and POST gives "GET, HEAD, POST", in
  // `kAllowOrder` and not registration order.
  for (HttpMethod allowed : kAllowOrder) {
    bool present = node->endpoint_for(allowed == HttpMethod::Head ? HttpMethod::Get : allowed) != nullptr;
    if (!present) continue;
    if (!result.allow.empty()) result.allow += ", ";
    result.allow += http_method_text(allowed);
  }
  return result;
}

const std::shared_ptr<AppState>& Router::state() const { return impl_->state; }

std::vector<std::pair<HttpMethod, std::string>> Router::routes() const { return impl_->registered; }

}  // namespace morva::server
