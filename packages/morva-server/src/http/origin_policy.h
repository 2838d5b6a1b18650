// Who may talk to the server. It listens on the loopback address only, but a
// web page the user happens to visit can still reach 127.0.0.1 from inside the
// browser, and a host name that an attacker re-points at 127.0.0.1 (DNS
// rebinding) turns such a page into a same-origin client. So:
//   - the Host a request names must be one of the server's own authorities,
//     "127.0.0.1:<port>" or "localhost:<port>", or a host the user named in
//     MORVA_ALLOWED_HOSTS (comma-separated, for access through a tunnel);
//   - a request that carries an Origin must come from one of those hosts:
//     cross-origin headers are given to those origins only, and any other
//     origin is refused, its preflights included;
//   - a request without an Origin (hook scripts, curl, Python) is not a
//     browser's cross-site request and passes.
// The dashboard is served from the same origin, so it keeps working.
//
// Immutable after construction; safe to share between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morva::server {

// The environment variable with the extra hosts.
inline constexpr const char* kAllowedHostsVariable = "MORVA_ALLOWED_HOSTS";

class OriginPolicy {
 public:
  // The server's own authorities for `port`, plus every entry of
  // `extra_hosts` (comma-separated; blanks around entries ignored). An entry
  // with a port matches that authority only; an entry without one matches
  // the host on any port.
  static OriginPolicy for_port(std::uint16_t port, std::string_view extra_hosts = {});
  // for_port with the value of MORVA_ALLOWED_HOSTS.
  static OriginPolicy from_environment(std::uint16_t port);

  // `host` is the value of a Host field (or an HTTP/2 :authority).
  bool host_allowed(std::string_view host) const;
  // `origin` is the value of an Origin field: "http://127.0.0.1:<port>" and
  // "http://localhost:<port>", and "http://" or "https://" with an extra
  // host. "null" and every other text are refused.
  bool origin_allowed(std::string_view origin) const;

  std::uint16_t port() const { return port_; }

 private:
  struct Entry {
    std::string host;  // lower case
    std::string port;  // empty: any port
    bool secure_ok = false;
  };
  bool matches(std::string_view authority, bool secure) const;

  std::uint16_t port_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace morva::server
