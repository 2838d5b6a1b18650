#include "ws/handler.h"

#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "morva/model/intervention.h"
#include "morva/model/json.h"
#include "morva/model/uuid.h"
#include "base/channels/async.h"
#include "session/live_events.h"
#include "ws/beast_connection.h"

namespace morva::server {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kPauseReason = "WebSocket pause";

std::string notice(std::string_view event, std::string_view key, const Json& value) {
  return to_json_compact(Json::object({{"event", std::string(event)}, {std::string(key), value}}));
}

// A member that is a JSON string; anything else counts as missing, and so
// does every member of a document that is not an object.
std::optional<std::string> text_member(const Json& document, std::string_view key) {
  if (!document.is_object()) return std::nullopt;
  auto found = document.find(key);
  if (found == document.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

enum class Outcome {
  Continue,
  End,      // the task ends; the socket (if still open) gets close 1000
  Gone,     // the client is gone: nothing more to send
  TooLate,  // no subscription in time: close 1008
};

// What ends a subscribed connection besides "unsubscribe". Pings and pongs
// are not among them: the WebSocket side answers pings itself, and a client's
// keep-alive (a ping every few seconds, as client libraries send by default)
// would otherwise cut off a healthy stream with the close of a normal end.
bool ends_forwarding(ClientItem::Kind kind) {
  return kind == ClientItem::Kind::Binary || kind == ClientItem::Kind::Close;
}

// GCC 12 destroys a temporary twice when it shares a full-expression with
// co_await: every argument below is a named local first.

// Offers `action` on the session's control channel without waiting; the
// outcome is nobody's business, and a session gone since is no error.
asio::awaitable<void> offer_control(const SessionStore& store, const std::string& id, InterventionAction action) {
  auto offer = [&action](const Session& session) { (void)session.control_tx.try_send(std::move(action)); };
  co_await store.read_live(id, offer);
}

class SocketTask {
 public:
  SocketTask(WsConnection& connection, SessionStore store, std::chrono::milliseconds subscribe_limit)
      : connection_(connection), store_(std::move(store)), subscribe_limit_(subscribe_limit) {}

  asio::awaitable<void> run() {
    auto& queue = connection_.incoming();
    notifier_ = std::make_shared<Notifier>(co_await asio::this_coro::executor);
    queue.set_consumer_waker(notifier_);
    Outcome outcome = co_await wait_for_subscription();
    if (outcome == Outcome::Continue) outcome = co_await forward();
    // The receiver is released before the closing handshake: nothing more is
    // forwarded, and the channel need not hold events for it meanwhile.
    receiver_.reset();
    if (stopping_) {
      co_await connection_.close(kCloseGoingAway);
    } else if (outcome == Outcome::TooLate) {
      co_await connection_.close(kClosePolicy);
    } else if (outcome == Outcome::End) {
      co_await connection_.close(kCloseNormal);
    }
    queue.set_consumer_waker(nullptr);
  }

 private:
  // Continue once subscribed.
  asio::awaitable<Outcome> wait_for_subscription() {
    auto& queue = connection_.incoming();
    // The timer only wakes the task, which then reads the clock: nothing it
    // holds outlives the task when it fires late.
    asio::steady_timer deadline(co_await asio::this_coro::executor, subscribe_limit_);
    deadline.async_wait([notifier = notifier_](const boost::system::error_code& error) {
      if (!error) notifier->wake();
    });
    for (;;) {
      if (queue.stop_requested()) {
        stopping_ = true;
        co_return Outcome::End;
      }
      if (deadline.expiry() <= asio::steady_timer::clock_type::now()) co_return Outcome::TooLate;
      auto item = queue.try_pop();
      if (!item) {
        co_await notifier_->wait();
        continue;
      }
      if (item->kind == ClientItem::Kind::Gone) co_return Outcome::Gone;
      if (item->kind != ClientItem::Kind::Text) continue;
      auto document = parse_json(item->text);
      if (!document) continue;
      auto action = text_member(*document, "action");
      auto session_id = text_member(*document, "session_id");
      if (action != "subscribe" || !session_id) {
        std::string refusal = subscribe_error_notice();
        (void)co_await connection_.send_text(std::move(refusal));
        continue;
      }
      // Subscribed before anything is announced: an event published right
      // after the reply is already held for this connection.
      auto subscribe = [this](const Session& session) { receiver_.emplace(session.events_tx.subscribe()); };
      co_await store_.read_live(*session_id, subscribe);
      if (!receiver_) {
        std::string refusal = session_not_found_notice();
        (void)co_await connection_.send_text(std::move(refusal));
        co_return Outcome::End;
      }
      session_id_ = std::move(*session_id);
      receiver_->set_waker(notifier_);
      std::string reply = subscribed_notice(session_id_);
      (void)co_await connection_.send_text(std::move(reply));
      co_return Outcome::Continue;
    }
  }

  // Waits on the client's queue and the event receiver at once; when both
  // have something, a coin decides which goes first, so neither starves.
  asio::awaitable<Outcome> forward() {
    auto& queue = connection_.incoming();
    std::minstd_rand coin(std::random_device{}());
    for (;;) {
      if (queue.stop_requested()) {
        stopping_ = true;
        co_return Outcome::End;
      }
      const bool client_first = (coin() & 1) != 0;
      std::optional<Outcome> outcome;
      for (int turn = 0; turn < 2 && !outcome; ++turn) {
        if ((turn == 0) == client_first) {
          if (auto item = queue.try_pop()) outcome = co_await on_client(std::move(*item));
        } else {
          auto event = receiver_->try_recv();
          if (!event.is_empty()) outcome = co_await on_event(std::move(event));
        }
      }
      if (!outcome) {
        co_await notifier_->wait();
      } else if (*outcome != Outcome::Continue) {
        co_return *outcome;
      }
    }
  }

  asio::awaitable<Outcome> on_event(BroadcastRecv<LiveFrame> item) {
    if (item.is_closed()) co_return Outcome::End;
    if (item.is_lagged()) {
      std::string report = lagged_notice(item.skipped);
      (void)co_await connection_.send_text(std::move(report));
      co_return Outcome::Continue;
    }
    // A send its client does not take counts in the live account, which ends
    // the connection whose client is first to give way when it is short
    // (live_events.h).
    LiveFrame frame = std::move(*item.value);
    SendStallHook on_stall = [this, frame](std::function<void()> end,
                                           std::shared_ptr<const TakeProgress> progress) -> std::shared_ptr<void> {
      auto hold = hold_stalled_frames(*receiver_, std::span<const LiveFrame>(&frame, 1), 0, std::move(end),
                                      std::move(progress));
      if (!hold) return nullptr;
      return std::make_shared<BroadcastAccount::Stall>(std::move(hold));
    };
    co_return co_await connection_.send_shared_text(std::move(frame), std::move(on_stall)) ? Outcome::Continue
                                                                                           : Outcome::End;
  }

  asio::awaitable<Outcome> on_client(ClientItem item) {
    if (item.kind == ClientItem::Kind::Gone) co_return Outcome::Gone;
    if (ends_forwarding(item.kind)) co_return Outcome::End;
    if (item.kind != ClientItem::Kind::Text) co_return Outcome::Continue;
    auto document = parse_json(item.text);
    if (!document) co_return Outcome::Continue;
    auto action = text_member(*document, "action");
    if (action == "pause" || action == "resume") {
      InterventionAction request = action == "pause"
                                       ? InterventionAction(actions::Pause{std::string(kPauseReason), Uuid::new_v4()})
                                       : InterventionAction(actions::Resume{});
      co_await offer_control(store_, session_id_, std::move(request));
    } else if (action == "unsubscribe") {
      co_return Outcome::End;
    }
    co_return Outcome::Continue;
  }

  WsConnection& connection_;
  SessionStore store_;
  std::chrono::milliseconds subscribe_limit_;
  std::shared_ptr<Notifier> notifier_;
  std::optional<BroadcastReceiver<LiveFrame>> receiver_;
  std::string session_id_;
  bool stopping_ = false;
};

bool has_token(const HttpHeaders& headers, std::string_view name, std::string_view token) {
  for (const auto& [field, value] : headers) {
    if (!equals_ignoring_case(field, name)) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      if (equals_ignoring_case(trim_ows(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// A key is the base64 form of 16 bytes: 22 characters and "==".
bool valid_key(const std::string* key) {
  if (!key) return false;
  std::string_view text = trim_ows(*key);
  if (text.size() != 24 || !text.ends_with("==")) return false;
  for (char c : text.substr(0, 22)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string subscribed_notice(const std::string& session_id) { return notice("subscribed", "session_id", session_id); }
std::string subscribe_error_notice() {
  return notice("error", "message", "send action:subscribe with session_id");
}
std::string session_not_found_notice() { return notice("error", "message", "session not found"); }
std::string lagged_notice(std::uint64_t skipped) { return notice("lagged", "skipped", skipped); }

asio::awaitable<void> handle_socket(WsConnection& connection, SessionStore store,
                                    std::chrono::milliseconds subscribe_limit) {
  SocketTask task(connection, std::move(store), subscribe_limit);
  co_await task.run();
}

Extracted<UpgradeRequest> extract(const RequestContext& context, std::type_identity<UpgradeRequest>) {
  return UpgradeRequest{context.request().method, context.request().headers};
}

HttpResponse ws_upgrade(SessionStore store, UpgradeRequest request) {
  const HttpHeaders& headers = request.headers;
  if (request.method != HttpMethod::Get || !has_token(headers, "connection", "upgrade") ||
      !has_token(headers, "upgrade", "websocket") || !valid_key(headers.find("sec-websocket-key")) ||
      !headers.find("sec-websocket-version")) {
    return error_response(400, "invalid websocket upgrade");
  }
  if (trim_ows(*headers.find("sec-websocket-version")) != "13") {
    HttpResponse refusal = error_response(426, "invalid websocket upgrade");
    refusal.headers.set("sec-websocket-version", "13");
    return refusal;
  }
  HttpResponse response;
  response.status = 101;
  response.upgrade = make_websocket_upgrade(std::move(store), std::move(request.headers));
  return response;
}

}  // namespace morva::server
