/*
 * Decides whether a Host or Origin value names one of the allowed authorities. for_port builds the
 * entry list: the two loopback names with the server's port, accepted over plain http only, then
 * each extra host with any scheme prefix and trailing slashes removed, accepted over https as
 * well. host_allowed and origin_allowed reduce their text to an authority with split_authority and
 * check it against every entry in matches, where a missing port defaults to 80 or 443 by scheme.
 */
#include "http/origin_policy.h"

#include <cstdlib>
#include <string>

#include "http/http_message.h"

namespace morva::server {
namespace {

struct Authority {
  std::string host;  // lower case; an IPv6 literal keeps its brackets
  std::string port;  // empty when not given
};

// "host", "host:port", "[v6]" or "[v6]:port"; nullopt for anything else.
std::optional<Authority> split_authority(std::string_view text) {
  Authority authority;
  std::string_view host = text;
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port = rest.substr(1);
    }
  } else if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  // Text carrying whitespace, a slash, a backslash, '@', '?' or '#' is more than a bare authority
  // and is refused.
  if (host.empty() || host.find_first_of(" \t/\\@?#") != std::string_view::npos) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // "0080" names port 80: compare ports as numbers.
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  authority.host = lower_ascii(host);
  authority.port = std::string(port);
  return authority;
}

}  // namespace

OriginPolicy OriginPolicy::for_port(std::uint16_t port, std::string_view extra_hosts) {
  OriginPolicy policy;
  policy.port_ = port;
  std::string port_text = std::to_string(port);
  policy.entries_.push_back({"127.0.0.1", port_text, false});
  policy.entries_.push_back({"localhost", port_text, false});
  while (!extra_hosts.empty()) {
    auto comma = extra_hosts.find(',');
    std::string_view entry = trim_ows(extra_hosts.substr(0, comma));
    // Moves past the comma, or to the end when this was the last entry.
    extra_hosts.remove_prefix(comma == std::string_view::npos ? extra_hosts.size() : comma + 1);
    for (std::string_view scheme : {"http://", "https://"}) {
      if (entry.size() >= scheme.size() && lower_ascii(entry.substr(0, scheme.size())) == scheme) {
        entry.remove_prefix(scheme.size());
      }
    }
    while (entry.ends_with('/')) entry.remove_suffix(1);
    // An entry that is not an authority is dropped without notice.
    if (auto authority = split_authority(entry)) {
      policy.entries_.push_back({authority->host, authority->port, true});
    }
  }
  return policy;
}

OriginPolicy OriginPolicy::from_environment(std::uint16_t port) {
  const char* extra = std::getenv(kAllowedHostsVariable);
  return for_port(port, extra ? std::string_view(extra) : std::string_view());
}

bool OriginPolicy::matches(std::string_view text, bool secure) const {
  auto authority = split_authority(text);
  if (!authority) return false;
  std::string port = authority->port.empty() ? std::string(secure ? "443" : "80") : authority->port;
  for (const Entry& entry : entries_) {
    if (entry.host != authority->host) continue;
    if (!entry.port.empty() && entry.port != port) continue;
    if (secure && !entry.secure_ok) continue;
    return true;
  }
  return false;
}

bool OriginPolicy::host_allowed(std::string_view host) const { return matches(trim_ows(host), false); }

bool OriginPolicy::origin_allowed(std::string_view origin) const {
  origin = trim_ows(origin);
  std::string lowered = lower_ascii(origin.substr(0, 8));
  bool secure;
  if (lowered.starts_with("http://")) {
    secure = false;
    origin.remove_prefix(7);
  } else if (lowered.starts_with("https://")) {
    secure = true;
    origin.remove_prefix(8);
  } else {
    return false;  // "null", other schemes, garbage
  }
  return matches(origin, secure);
}

}  // namespace morva::server
