// The transport-neutral request and response: all that the router and the
// handlers ever see. An HTTP/1.1 connection (and an HTTP/2 stream) translates
// the wire form into an `HttpRequest` and writes the `HttpResponse` back, so a
// handler can be called in a test without a socket or a parser.
//
// Plain values: a request is read and answered on one thread at a time. A
// streamed body is pulled by the one connection that writes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morva/model/json.h"
#include "base/channels/waker.h"
#include "base/take_progress.h"

namespace morva::server {

enum class HttpMethod { Get, Head, Post, Put, Delete, Options, Patch, Other };

// Methods are case-sensitive tokens: "get" is an extension method (Other).
HttpMethod parse_http_method(std::string_view text);
std::string_view http_method_text(HttpMethod method);

// Header fields in arrival order. Names compare case-insensitively; a name
// given to `add` or `set` keeps the case it was written with.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;

  void add(std::string name, std::string value);
  // Replaces every field of that name with one field.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The value of the first field of that name.
  const std::string* find(std::string_view name) const;
  std::size_t count(std::string_view name) const;

  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

// Fields in one request head, HTTP/1.1 and HTTP/2 alike: the hook, browsers
// and curl send under 30. Without a count, the size limit alone let 13,000
// one-letter fields into a 64 KiB head, 1.9 MiB held per connection.
inline constexpr std::size_t kMaxHeadFields = 100;

// What an HTTP/1.1 request head of `fields` fields with `text_bytes` of
// names and values holds once parsed (the parser's copy and the request's);
// reserved in the heads budget (head_budget.h) before it is parsed.
std::size_t head_heap_bytes(std::size_t fields, std::size_t text_bytes);
// What one decoded field of `name_bytes` and `value_bytes` holds in a
// request (HTTP/2 decodes straight into it); reserved before it is copied.
std::size_t decoded_field_bytes(std::size_t name_bytes, std::size_t value_bytes);

// Header texts compare and fold case in ASCII only, whatever the locale.
bool equals_ignoring_case(std::string_view a, std::string_view b);
std::string lower_ascii(std::string_view text);
// Without the optional whitespace (spaces and tabs) around a header value or
// one of its parts.
std::string_view trim_ows(std::string_view text);

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  // The method as sent; the only record of an `Other` method.
  std::string method_text = "GET";
  // The request target: the path, then "?" and the query, both still
  // percent-encoded. The HTTP/1.1 transport hands an absolute-form target on
  // in origin form, its authority as the Host field; one that another
  // transport passes on keeps its scheme and authority, which path() skips.
  std::string target = "/";
  HttpHeaders headers;
  std::string body;
  // Whether the client has gone (closed its end) by now, from any thread
  // while the request is handled; unset where its transport tells it by
  // cancelling the handler (HTTP/2) or cannot tell (tests).
  std::function<bool()> client_left;

  // The path part of the target (no scheme, authority or query).
  std::string_view path() const;
  // The text after the first "?", without it; nullopt when there is no "?".
  std::optional<std::string_view> query() const;
  // The authority the client addressed: the Host field (HTTP/1.1) or the
  // :authority pseudo-header that an HTTP/2 front end stores as Host.
  const std::string* host() const { return headers.find("host"); }
};

// Builds a request; the method text follows from `method`.
HttpRequest make_request(HttpMethod method, std::string target, std::string body = {});

// Text made once and sent as it is by every connection that sends it (one
// event's text to all its subscribers): held once, however many clients
// follow it, and by each connection only while it writes it.
using SharedText = std::shared_ptr<const std::string>;

// One frame of a streamed body, in one piece: a few bytes of its own around
// a text it may share with other streams. `head` and `tail` are literals.
struct StreamFrame {
  std::string_view head;
  SharedText shared;  // may be null
  std::string_view tail;

  std::string_view shared_text() const { return shared ? std::string_view(*shared) : std::string_view(); }
  std::size_t size() const { return head.size() + shared_text().size() + tail.size(); }
  bool empty() const { return size() == 0; }
  // Copies up to `n` of its bytes from byte `from` on; returns how many.
  std::size_t copy(std::size_t from, char* out, std::size_t n) const;
  // Its bytes in one string (for tests and small frames).
  std::string text() const;
};

// What one pull of a streamed body found.
struct BodyPoll {
  // Abort: the body cannot be completed (what it was to send was taken back
  // from it); the transport ends this answer at once without a clean end,
  // so the client cannot mistake what it got for the whole answer.
  enum class Kind { Frame, Pending, End, Abort };
  Kind kind = Kind::Pending;
  StreamFrame frame;  // Frame: the bytes to send
  // Pending: the latest moment to pull again even if nobody wakes the
  // transport (a keep-alive falls due then); nullopt waits for a wake alone.
  std::optional<std::chrono::steady_clock::time_point> deadline;

  static BodyPoll make_frame(StreamFrame frame) { return {Kind::Frame, std::move(frame), std::nullopt}; }
  static BodyPoll pending(std::optional<std::chrono::steady_clock::time_point> until) {
    return {Kind::Pending, {}, until};
  }
  static BodyPoll end() { return {Kind::End, {}, std::nullopt}; }
  static BodyPoll abort() { return {Kind::Abort, {}, std::nullopt}; }
};

// A body of unknown length made frame by frame while it is being sent (an
// event stream). The transport pulls it; a frame goes out whole (one chunk on
// HTTP/1.1). It ends by itself (End) or when the transport drops it: the
// client went away or the server stops. Used by one connection at a time.
class StreamBody {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~StreamBody() = default;

  // Never waits. `now` is the transport's clock reading (tests pass their own).
  virtual BodyPoll poll(Clock::time_point now) = 0;
  // The object told, from any thread, that a pull may find something new;
  // replaces an earlier one. Set before the first wait on Pending.
  virtual void set_waker(std::shared_ptr<Waker> waker) = 0;
  // An answer of its own end, not a stream a client follows: the transport
  // writes it as any answer (under the write time limit, which its client's
  // progress runs, the connection kept when the request allows it), only
  // piece by piece. Its length is the
  // answer's "content-length" field when that is set.
  virtual bool finite() const { return false; }
  // Of an answer that ends by itself: the bytes it holds that were built for
  // it (beyond pointers and the frame going out), admitted against the answer
  // budgets as a built answer's are, from before its head goes out until it
  // has been written or dropped.
  virtual std::size_t built_bytes() const { return 0; }
  // The transport could not hand the frames it took to the client at once
  // and waits for room: `held` are their shared texts, `copied` the bytes it
  // copied of theirs. A body that counts what its stalled streams hold
  // returns a hold kept until that write is done or failed, judged by its
  // `progress()`, and may call `end` (from any thread, at most once) to
  // have the transport end this stream alone. By default nothing counts.
  virtual std::shared_ptr<void> stalled(std::span<const SharedText> held, std::size_t copied,
                                        std::function<void()> end) {
    (void)held, (void)copied, (void)end;
    return nullptr;
  }
  // How far this answer's client keeps up with it: moved on by the transport
  // as the client takes its bytes, read by whoever must pick who gives way
  // (base/take_progress.h). The body's own, so that what the answer holds
  // elsewhere (its kept entries) can be judged by the same measure.
  const std::shared_ptr<TakeProgress>& progress() const { return progress_; }

 private:
  const std::shared_ptr<TakeProgress> progress_ = std::make_shared<TakeProgress>();
};

// A marker for an answer after which the connection speaks another protocol
// (a WebSocket): the transport that knows the concrete kind hands the
// connection over once the head is agreed. Opaque here, so this header stays
// free of any I/O library.
class ConnectionUpgrade {
 public:
  virtual ~ConnectionUpgrade() = default;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  // Set for a streamed answer: `body` is then unused and the length unknown.
  std::shared_ptr<StreamBody> stream;
  // Set for a protocol switch (status 101): the transport hands the
  // connection to it instead of writing a body.
  std::shared_ptr<ConnectionUpgrade> upgrade;
};

// Status 200 (or `status`), content type "application/json", compact text.
HttpResponse json_response(const Json& value, int status = 200);
// The same answer for a text already written as compact JSON.
HttpResponse json_text_response(std::string text, int status = 200);
// {"error": message} with the given status: the system's own form of a refusal.
HttpResponse error_response(int status, std::string_view message);

}  // namespace morva::server
