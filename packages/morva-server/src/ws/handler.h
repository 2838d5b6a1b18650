// The WebSocket at /ws: a client subscribes to one session, receives its
// live events as text messages, learns how many it missed when it fell
// behind, and asks for pause or resume.
//
// `handle_socket` is the protocol alone, over the small `WsConnection`
// interface, so it runs in a test against a scripted fake; the Beast side
// (handshake, framing, control frames, closing handshake) lives in
// ws/beast_connection.cpp.
//
// Threads: one task per connection; it shares only the session store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/http_message.h"
#include "http/router.h"
#include "session/store.h"
#include "ws/client_queue.h"

namespace morva::server {

// Close codes the task ends an open socket with.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;  // the server stops
inline constexpr std::uint16_t kClosePolicy = 1008;     // no subscription in time
// The largest message a client may send (larger: close 1009). Clients send
// only the small requests of the protocol; the longest is a subscribe request
// naming a session id, and any id that fits the event stream route's path
// (under the 64 KiB header limit) fits here too. The reader holds at most
// this much per message, and ClientQueue::kReadAhead messages.
inline constexpr std::size_t kWsMessageLimit = 64 * 1024;

// What a connection asks when a send must wait for its client: the returned
// hold is kept until the send is done or failed, `end` (any thread, at most
// once) cuts the connection, and `progress` is how far its client keeps up
// with what the connection sends.
using SendStallHook =
    std::function<std::shared_ptr<void>(std::function<void()> end, std::shared_ptr<const TakeProgress> progress)>;

// The socket side of one upgraded connection as the task sees it.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // What the client sends, in order, ending with Gone; also carries the
  // server's stop request. Lives as long as the connection.
  virtual ClientQueue& incoming() = 0;
  // Sends one text message, written and flushed; false when it failed. The
  // task never has two sends (or a send and a close) outstanding.
  virtual boost::asio::awaitable<bool> send_text(std::string text) = 0;
  // The same for a text shared with other connections (one event's, sent to
  // every subscriber), held only until it is written; `on_stall` is asked
  // when the client cannot take it at once. This one copies it and never
  // waits.
  virtual boost::asio::awaitable<bool> send_shared_text(SharedText text, SendStallHook on_stall) {
    (void)on_stall;
    co_return co_await send_text(*text);
  }
  // Ends an open socket with a close message of `code` and a bounded closing
  // handshake; does nothing when the socket is already gone.
  virtual boost::asio::awaitable<void> close(std::uint16_t code) = 0;
};

// The notices, byte for byte.
std::string subscribed_notice(const std::string& session_id);
std::string subscribe_error_notice();
std::string session_not_found_notice();
std::string lagged_notice(std::uint64_t skipped);

// Serves one connection to its end: waits for a subscribe request, then
// forwards the session's events and acts on pause, resume and unsubscribe.
// Ends with close 1000 (1001 when the server stops) unless the client has
// gone already. A client that has not subscribed `subscribe_limit` after the
// start is closed with 1008, whatever it sent meanwhile: until then the
// connection serves nobody.
boost::asio::awaitable<void> handle_socket(WsConnection& connection, SessionStore store,
                                           std::chrono::milliseconds subscribe_limit);

// The request fields an upgrade needs; extraction never refuses.
struct UpgradeRequest {
  HttpMethod method = HttpMethod::Get;
  HttpHeaders headers;
};
Extracted<UpgradeRequest> extract(const RequestContext& context, std::type_identity<UpgradeRequest>);

// 101 with the connection handed to `handle_socket`, or the refusal of a
// request that is no WebSocket upgrade: 400 {"error":"invalid websocket
// upgrade"}, or 426 with "Sec-WebSocket-Version: 13" for another version.
HttpResponse ws_upgrade(SessionStore store, UpgradeRequest request);

}  // namespace morva::server
