// A session's live events as Server-Sent Events: the body that an open
// stream pulls, and the handler's work without the router around it.
//
// Threads: a body is pulled by one connection at a time; its receiver is
// woken from whichever thread publishes an event.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/channels/broadcast.h"
#include "http/http_message.h"
#include "http/router.h"
#include "session/live_events.h"
#include "session/store.h"

namespace morva::server {

// A client behind a proxy or a sleeping laptop is noticed, and idle proxies
// keep the connection, when a frame goes out at least this often.
inline constexpr std::chrono::seconds kKeepAliveInterval{15};
// The channel an unknown id gets: closed from the start, so its size only
// has to be small.
inline constexpr std::size_t kUnknownSessionCapacity = 16;

// "data: <json>\n\n" for an event's text, or "\n" alone for the empty text
// of an event that cannot be written; the text itself is shared, not copied.
StreamFrame sse_event_frame(SharedText text);
// A comment line with no text: ":\n\n".
inline constexpr std::string_view kSseKeepAliveFrame = ":\n\n";

// The body of one open stream: the subscriber's events as frames, lag
// skipped without a sign, a keep-alive frame after `interval` without any
// frame (counted from `built`), the end once the channel is closed and
// drained.
std::shared_ptr<StreamBody> make_event_stream_body(BroadcastReceiver<LiveFrame> receiver,
                                                   StreamBody::Clock::time_point built,
                                                   std::chrono::nanoseconds interval = kKeepAliveInterval);

// GET /api/v1/sessions/{id}/stream.
boost::asio::awaitable<HttpResponse> stream_session(SessionStore sessions, PathText id);

// Subscribes to session `id` under its read lock (an unknown id gets
// a closed channel), releases the lock and answers 200 with the stream.
boost::asio::awaitable<HttpResponse> open_event_stream(SessionStore store, std::string id);

}  // namespace morva::server
