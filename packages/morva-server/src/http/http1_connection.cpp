#include "http/http1_connection.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http.hpp>

#include "base/channels/async.h"
#include "http/outgoing_bytes.h"
#include "http/stream_socket.h"

namespace morva::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Browsers on localhost may carry sizeable cookies of other local services;
// Beast's default of 8 KiB would refuse them.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// What the read buffer may hold at once: a header of the limit's size plus
// one read beyond it. Body bytes move out of the buffer as they arrive, but a
// chunk's size line with its extensions and the trailer section after the
// last chunk must sit in it whole, and the parser bounds neither: without
// this, a client could make one connection buffer without end.
constexpr std::size_t kReadBufferLimit = 2 * std::size_t{kHeaderLimit};

// A body is read in steps of this size. Beast reads only into room the buffer
// already has, which after a header is a few hundred bytes: a 2 MB body then
// took thousands of reads, each a round through the scheduler (5 times the
// time of the whole post). The room is given back once the body is in, so an
// idle connection keeps only what its header needed.
constexpr std::size_t kBodyReadSize = 64 * 1024;

// The first read of a head, and the least a longer one grows by: a hook
// post's head and body come in one read of this size.
constexpr std::size_t kHeadReadStep = 4 * 1024;
// A read buffer grown past this for a long head is given back once the head
// is parsed, so that a request waiting for its body holds its parsed head
// only (a 64 KiB head without its body held 197 KiB before).
constexpr std::size_t kKeptReadBuffer = 8 * 1024;

// Where the head at the start of `text` ends (after its empty line), or npos
// while it is not whole: where the parser finds it.
std::size_t head_end(std::string_view text) {
  const std::size_t at = text.find("\r\n\r\n");
  return at == std::string_view::npos ? at : at + 4;
}

// The fields of a whole head, counted before the parser stores them: its
// lines but the request line and the empty one (a folded field counts once
// per line, which only errs towards refusing).
std::size_t head_fields(std::string_view head) {
  const auto lines = static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
  return lines < 2 ? 0 : lines - 2;
}

// No route reads more than kJsonBodyLimit, and routes that read JSON refuse a
// larger body with their own answer; this bound only keeps a client from
// making the connection buffer without end, so it sits well above that.
constexpr std::uint64_t kTransportBodyLimit = 8 * 1024 * 1024;

// What a client took is read off its socket when someone asks, and stamped
// then: a client that filled its buffers at once and took nothing since would
// have those bytes stamped as taken when the write limit's timer first
// looks, restarting its quiet time. The timer looks at least this often
// while an answer is written, so no taking is stamped later than this.
constexpr std::chrono::steady_clock::duration kQuietReadEvery = std::chrono::seconds(2);

// After refusing a request whose body was not read, the connection reads and
// drops what the client still sends for a moment before closing: closing with
// unread input makes the kernel send a reset, which can destroy the refusal
// before the client has read it.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 1024 * 1024;

// The refusals of a head the parser accepts that none of its own errors
// names (see framing_error, field_count_error); the other refusals of a head
// reuse those.
enum class HeadError { unsupported_coding = 1, too_many_fields };

const boost::system::error_category& head_error_category() {
  struct Category final : boost::system::error_category {
    const char* name() const noexcept override { return "morva.http1.head"; }
    std::string message(int value) const override {
      return value == static_cast<int>(HeadError::too_many_fields) ? "too many header fields"
                                                                    : "transfer coding not supported";
    }
  };
  static const Category instance;
  return instance;
}

boost::system::error_code make_error(HeadError error) { return {static_cast<int>(error), head_error_category()}; }

// The answer to a request that could not be read, or nullopt when the client
// is simply gone (closed, reset, or closed in the middle of a message).
std::optional<HttpResponse> refusal_for(const boost::system::error_code& error) {
  if (error == http::error::body_limit) {
    return error_response(413, "request body is larger than " + std::to_string(kTransportBodyLimit) + " bytes");
  }
  if (error == http::error::header_limit || error == http::error::buffer_overflow) {
    return error_response(431, "request header fields too large");
  }
  if (error == make_error(HeadError::too_many_fields)) {
    return error_response(431, "request head has more than " + std::to_string(kMaxHeadFields) + " fields");
  }
  if (error == make_error(HeadError::unsupported_coding)) {
    return error_response(501, "transfer coding not supported");
  }
  if (error == http::error::end_of_stream || error == http::error::partial_message) return std::nullopt;
  if (error == asio::error::operation_aborted) return std::nullopt;
  if (error.category() == http::make_error_code(http::error::bad_method).category()) {
    return error_response(400, "malformed request");
  }
  return std::nullopt;
}

// An absolute-form target ("http://host:port/path?query"), as a client talking
// to a proxy sends it, split into the authority it names and the rest.
struct AbsoluteTarget {
  std::string_view authority;
  std::string_view rest;  // path and query; may be empty or begin with "?"
};

std::optional<AbsoluteTarget> split_absolute_form(std::string_view target) {
  auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string scheme = lower_ascii(target.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view after = target.substr(scheme_end + 3);
  std::size_t authority_end = std::min(after.find_first_of("/?#"), after.size());
  return AbsoluteTarget{after.substr(0, authority_end), after.substr(authority_end)};
}

// The forms of request target an origin server takes (RFC 9112 §3.2); not
// CONNECT's authority form, since this server is no proxy.
boost::system::error_code target_error(const http::request_header<>& head) {
  std::string_view target = head.target();
  if (target.starts_with('/')) return {};
  if (target == "*" && head.method() == http::verb::options) return {};
  if (split_absolute_form(target)) return {};
  return http::make_error_code(http::error::bad_target);
}

// RFC 9110 §5.6.2: the characters of a token, such as a transfer coding name.
bool is_token(std::string_view text) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

// Registered transfer codings that this server does not decode: framed with
// chunked last, such a body could be delimited but not read (501). "x-gzip"
// and "x-compress" are old names of two of them. "identity" is not here: it
// is no transfer coding any more, so naming it is malformed (400), as is
// naming a coding nobody registered.
constexpr std::array<std::string_view, 5> kUndecodedCodings = {"compress", "deflate", "gzip", "x-compress",
                                                               "x-gzip"};

// Where a body ends must be read the same way here and by any proxy or tunnel
// in front (MORVA_ALLOWED_HOSTS), or the rest of one request is taken for
// another (request smuggling). The parser reads a well formed head as RFC
// 9112 §6.3 says, but lets through heads that others read otherwise: a
// Transfer-Encoding without chunked last (the parser then reads no body, so
// the body becomes the next request), codings before chunked that nothing
// here decodes, a Transfer-Encoding beside a Content-Length or in HTTP/1.0.
// So, with all Transfer-Encoding lines read as one comma list:
//   - absent: the parser's reading stands (Content-Length, or no body);
//   - exactly chunked (any case), in HTTP/1.1, without Content-Length: fine;
//   - chunked last, once, after codings of kUndecodedCodings only: 501;
//   - anything else (no chunked, chunked not last or twice or with
//     parameters, an unknown coding, identity, a Content-Length beside it,
//     HTTP/1.0, a list that is not of tokens): 400.
// Either refusal closes the connection: what follows the head is no request.
boost::system::error_code framing_error(const http::request_parser<http::string_body>& parser) {
  const auto& head = parser.get();
  auto [first, last] = head.equal_range(http::field::transfer_encoding);
  if (first == last) return {};
  const auto malformed = http::make_error_code(http::error::bad_transfer_encoding);
  if (head.version() < 11 || head.count(http::field::content_length) > 0) return malformed;

  std::vector<std::string_view> codings;
  for (auto field = first; field != last; ++field) {
    std::string_view list = field->value();
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view element = trim_ows(list.substr(0, comma));
      list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
      if (element.empty()) continue;  // empty list elements are ignored (RFC 9110 §5.6.1)
      std::string_view name = trim_ows(element.substr(0, element.find(';')));
      if (!is_token(name)) return malformed;
      if (equals_ignoring_case(name, "chunked") && name.size() != element.size()) return malformed;
      codings.push_back(name);
    }
  }
  auto is_chunked = [](std::string_view name) { return equals_ignoring_case(name, "chunked"); };
  // The parser's own reading must agree, or the body would be read as it says.
  if (codings.empty() || !is_chunked(codings.back()) ||
      std::count_if(codings.begin(), codings.end(), is_chunked) != 1 || !parser.chunked()) {
    return malformed;
  }
  codings.pop_back();
  if (codings.empty()) return {};
  for (std::string_view name : codings) {
    if (std::none_of(kUndecodedCodings.begin(), kUndecodedCodings.end(),
                     [&](std::string_view coding) { return equals_ignoring_case(name, coding); })) {
      return malformed;
    }
  }
  return make_error(HeadError::unsupported_coding);
}

// The parser has read a whole head before its fields (so a longer one held
// them only for that moment); past the count it is refused before it is kept.
boost::system::error_code field_count_error(const http::request_header<>& head) {
  std::size_t fields = 0;
  for (auto field = head.begin(); field != head.end(); ++field) {
    if (++fields > kMaxHeadFields) return make_error(HeadError::too_many_fields);
  }
  return {};
}

// The head as the service sees it. Taken before the body is read, so that
// trailer fields, which the parser merges into the head, never reach it:
// nothing here knows how to merge them safely (RFC 9110 §6.5.1).
HttpRequest request_head(const http::request_header<>& head) {
  HttpRequest request;
  request.method_text = std::string(head.method_string());
  request.method = parse_http_method(request.method_text);
  request.target = std::string(head.target());
  for (const auto& field : head) {
    // An HTTP/1.0 request cannot switch protocols (RFC 9110 §7.8).
    if (head.version() < 11 && field.name() == http::field::upgrade) continue;
    request.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  // An absolute-form target names the authority itself and the Host field is
  // ignored (RFC 9112 §3.2.2): the authority takes the Host field's place, so
  // the Host screen judges it, and the rest is served as an origin-form target.
  if (auto absolute = split_absolute_form(request.target)) {
    request.headers.set("host", std::string(absolute->authority));
    std::string origin_form(absolute->rest);
    if (!origin_form.starts_with('/')) origin_form.insert(0, "/");
    request.target = std::move(origin_form);
  }
  return request;
}

template <class Body>
void copy_head(const HttpResponse& from, http::response<Body>& to, unsigned version) {
  to.version(version);
  to.result(static_cast<unsigned>(from.status));
  for (const auto& [name, value] : from.headers) to.insert(name, value);
}

// A stream writes what is ready in writes of about this size at most.
constexpr std::size_t kStreamBatchBytes = 64 * 1024;

// One chunk of the chunked transfer coding: size in hex, the bytes, CRLF.
void append_chunk(OutgoingBytes& out, const StreamFrame& frame) {
  char size[20];
  int length = std::snprintf(size, sizeof size, "%zx\r\n", frame.size());
  out.copy(std::string_view(size, static_cast<std::size_t>(length)));
  out.add(frame);
  out.copy("\r\n");
}

HttpResponse request_timeout() { return error_response(408, "request timeout"); }

}  // namespace

Http1Connection::Http1Connection(asio::ip::tcp::socket socket, std::shared_ptr<const HttpService> service,
                                 const ServeOptions& options, std::shared_ptr<AnswerBudget> server_answers,
                                 std::shared_ptr<BodyBudget> bodies, std::shared_ptr<ConnectionMarks> marks,
                                 std::string received, std::shared_ptr<HeadBudget> heads)
    : stream_(std::move(socket)),
      buffer_(kReadBufferLimit),
      service_(std::move(service)),
      options_(options),
      server_answers_(std::move(server_answers)),
      bodies_(std::move(bodies)),
      body_room_(stream_.get_executor()),
      head_account_(std::make_shared<HeadAccount>(heads ? std::move(heads)
                                                        : std::make_shared<HeadBudget>(kServerHeadBudget))),
      head_room_(stream_.get_executor()),
      deadline_(stream_.get_executor()),
      wake_timer_(stream_.get_executor()),
      marks_(std::move(marks)),
      take_probe_(std::make_shared<SocketTakeProbe>(stream_.socket().native_handle())) {
  auto room = buffer_.prepare(received.size());
  asio::buffer_copy(room, asio::buffer(received));
  buffer_.commit(received.size());
}

Http1Connection::~Http1Connection() { take_probe_->detach(); }

void Http1Connection::request_stop(const std::shared_ptr<Http1Connection>& self) {
  self->stop_requested_ = true;
  asio::post(self->stream_.get_executor(), [self] {
    if (self->upgraded_) {
      self->takeover_.stopping = true;
      if (self->takeover_.on_stop) self->takeover_.on_stop();
    } else if (self->streaming_) {
      self->wake();
    } else if (!self->busy_) {
      self->take_probe_->detach();
      self->stream_.close();
      self->head_room_.cancel();
    }
  });
}

void Http1Connection::force_close(const std::shared_ptr<Http1Connection>& self) {
  asio::post(self->stream_.get_executor(), [self] {
    self->take_probe_->detach();
    self->stream_.close();
    self->body_room_.cancel();
    self->head_room_.cancel();
  });
}

void Http1Connection::arm(std::chrono::milliseconds limit) {
  timed_out_ = false;
  armed_ = true;
  quiet_limit_.reset();
  deadline_at_ = std::chrono::steady_clock::now() + limit;
  // A wait that ends no later than the limit is kept: when it fires early it
  // waits again for the rest.
  if (!timer_waiting_ || deadline_.expiry() > deadline_at_) wait_until(deadline_at_);
}

void Http1Connection::arm_quiet(std::chrono::milliseconds limit) {
  timed_out_ = false;
  armed_ = true;
  quiet_limit_ = limit;
  // The timer fires at most once a limit while the client takes: each time
  // it finds that it took something since, it waits again from then.
  deadline_at_ = armed_deadline(std::chrono::steady_clock::now());
  if (!timer_waiting_ || deadline_.expiry() > deadline_at_) wait_until(deadline_at_);
}

void Http1Connection::disarm() {
  armed_ = false;
  quiet_limit_.reset();
}

std::chrono::steady_clock::time_point Http1Connection::armed_deadline(std::chrono::steady_clock::time_point now) const {
  if (!quiet_limit_ || !answer_progress_) return deadline_at_;
  // While the body waits for the server, its client is not quiet.
  const auto quiet = answer_progress_->quiet_for(server_waiting_since_.value_or(now));
  return now + std::min<std::chrono::steady_clock::duration>(*quiet_limit_ - quiet, kQuietReadEvery);
}

void Http1Connection::wrote(std::size_t bytes) {
  if (bytes == 0) return;
  take_probe_->queued(bytes, answer_progress_);
  take_probe_->written(bytes);
  // What the client took meanwhile is read now, while the socket's burst
  // is fresh: a mark moved on late would credit bytes taken long ago.
  take_probe_->refresh();
}

void Http1Connection::wait_until(std::chrono::steady_clock::time_point at) {
  const std::uint64_t wait = ++timer_wait_;
  timer_waiting_ = true;
  deadline_.expires_at(at);
  deadline_.async_wait([self = shared_from_this(), wait](const boost::system::error_code& error) {
    self->on_deadline(wait, error);
  });
}

void Http1Connection::on_deadline(std::uint64_t wait, const boost::system::error_code& error) {
  // A wait replaced by a later one leaves the timer to it.
  if (wait != timer_wait_) return;
  timer_waiting_ = false;
  // Cancelled at the close, or nothing armed (the next arm waits anew).
  if (error || !armed_) return;
  const auto now = std::chrono::steady_clock::now();
  deadline_at_ = armed_deadline(now);
  if (now < deadline_at_) {
    wait_until(deadline_at_);
    return;
  }
  timed_out_ = true;
  boost::system::error_code ignored;
  stream_.socket().cancel(ignored);
}

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> Http1Connection::read_head(
    http::request_parser<http::string_body>& parser, HeadLease& head) {
  for (;;) {
    const std::string_view buffered(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    const std::size_t end = head_end(buffered);
    const bool whole = end != std::string_view::npos;
    if ((whole && end > kHeaderLimit) || (!whole && buffered.size() >= kHeaderLimit)) {
      co_return std::tuple{http::make_error_code(http::error::header_limit), std::size_t{0}};
    }
    if (whole) {
      // The parser stores every field of the head at once: its room, and
      // the request's copy, are reserved before.
      const std::size_t fields = head_fields(buffered.substr(0, end));
      if (fields > kMaxHeadFields) co_return std::tuple{make_error(HeadError::too_many_fields), std::size_t{0}};
      if (!co_await wait_for_head_room(head, buffer_.capacity() + head_heap_bytes(fields, end))) {
        co_return std::tuple{boost::system::error_code(asio::error::operation_aborted), std::size_t{0}};
      }
      boost::system::error_code error;
      const std::size_t used = parser.put(buffer_.data(), error);
      buffer_.consume(used);
      co_return std::tuple{error, used};
    }
    // Read into the room the buffer has, or a buffer grown by doubling (as
    // the buffer itself would grow), its room taken first.
    const std::size_t size = buffer_.size();
    std::size_t capacity = buffer_.capacity();
    if (capacity - size < kHeadReadStep / 8) {
      capacity = std::min(kReadBufferLimit, std::max(kHeadReadStep, 2 * size));
    }
    if (!co_await wait_for_head_room(head, capacity)) {
      co_return std::tuple{boost::system::error_code(asio::error::operation_aborted), std::size_t{0}};
    }
    auto [error, n] = co_await stream_.async_read_some(buffer_.prepare(capacity - size), kUseTuple);
    if (error == asio::error::eof) {
      error = size == 0 ? http::error::end_of_stream : http::error::partial_message;
    }
    if (error) co_return std::tuple{error, std::size_t{0}};
    buffer_.commit(n);
  }
}

asio::awaitable<bool> Http1Connection::wait_for_head_room(HeadLease& head, std::size_t bytes) {
  // While the budget holds the head back, its client is not the one who is
  // slow: the header's time limit does not run.
  std::optional<std::chrono::steady_clock::time_point> held_since;
  for (;;) {
    if (!stream_.socket().is_open()) co_return false;
    // The wake is posted to this strand, so it runs after the wait below has begun.
    auto wake = [weak = weak_from_this()] {
      if (auto self = weak.lock()) asio::post(self->executor(), [self] { self->head_room_.cancel(); });
    };
    const HeadTurn turn = head.hold(bytes, std::move(wake));
    if (turn.taken) break;
    if (!held_since) {
      held_since = std::chrono::steady_clock::now();
      disarm();
    }
    head_room_.expires_at(turn.ask_again);
    co_await head_room_.async_wait(kUseTuple);
  }
  if (held_since) {
    const auto held_for = std::chrono::steady_clock::now() - *held_since;
    deadline_at_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(held_for);
    armed_ = true;
    if (!timer_waiting_ || deadline_.expiry() > deadline_at_) wait_until(deadline_at_);
  }
  co_return true;
}

void Http1Connection::keep_parsed_head(HeadLease& head, const HttpRequest& request, std::size_t head_bytes) {
  if (buffer_.capacity() > kKeptReadBuffer) buffer_.shrink_to_fit();
  head.shrink_to(buffer_.capacity() + head_heap_bytes(request.headers.size(), head_bytes));
}

std::function<void()> Http1Connection::stall_ender(std::uint64_t request) {
  return [weak = weak_from_this(), request] {
    if (auto connection = weak.lock()) {
      asio::post(connection->executor(), [connection, request] { connection->end_stalled_body(request); });
    }
  };
}

boost::system::error_code Http1Connection::parse_buffered_body(http::request_parser<http::string_body>& parser) {
  // As an asynchronous read parses its buffer before it reads the socket.
  parser.eager(true);
  boost::system::error_code error;
  while (!parser.is_done() && buffer_.size() > 0) {
    const std::size_t used = parser.put(buffer_.data(), error);
    buffer_.consume(used);
    if (error == http::error::need_more) return {};
    if (error || used == 0) break;
  }
  return error;
}

asio::awaitable<boost::system::error_code> Http1Connection::receive_body(
    http::request_parser<http::string_body>& parser, BodyLease& body, std::uint64_t request, HeadLease& head) {
  // The room it declares, or for a chunked body the most a connection reads.
  const auto declared = parser.content_length();
  body = BodyLease(bodies_, static_cast<std::size_t>(declared ? *declared : kTransportBodyLimit), this,
                   [weak = weak_from_this()] {
                     // Posted to the strand, so it runs once the wait below has begun.
                     if (auto self = weak.lock()) asio::post(self->executor(), [self] { self->body_room_.cancel(); });
                   });
  if (!body.admitted() && !co_await wait_for_admission(body)) co_return asio::error::operation_aborted;
  // Arriving from its admission on (a wait for room is the server's, not the
  // client's), set before the interim answer, so that a client that has read
  // it finds its request the older at the cap.
  marks_->request.set();
  const auto& header = parser.get();
  auto expect = header.find(http::field::expect);
  if (expect != header.end() && beast::iequals(expect->value(), "100-continue")) {
    arm(options_.write_timeout);
    http::response<http::empty_body> go_on{http::status::continue_, header.version()};
    auto [continue_error, n] = co_await http::async_write(stream_, go_on, kUseTuple);
    disarm();
    if (continue_error) co_return continue_error;
  }
  // A body that came with its head costs no trip through the scheduler, and
  // is no body still arriving; only what is still to come is read from the
  // socket.
  boost::system::error_code error = parse_buffered_body(parser);
  if (!error && !parser.is_done()) {
    arm(options_.body_timeout);
    arriving_request_ = request;
    paced_out_ = false;
    body.start_arriving([weak = weak_from_this(), request] {
      if (auto self = weak.lock()) {
        asio::post(self->executor(), [self, request] { self->end_stalled_body(request, true); });
      }
    });
    // Its head may be ended for room while the body does not come.
    head.await_client(stall_ender(request));
    error = co_await read_body(parser, body);
    head.stop_awaiting();
    arriving_request_ = 0;
    disarm();
  }
  if (!error) body.arrived(parser.get().body().size());
  co_return error;
}

asio::awaitable<boost::system::error_code> Http1Connection::read_body(http::request_parser<http::string_body>& parser,
                                                                     BodyLease& body) {
  // Only a body larger than the room left grows the buffer: a small one
  // costs no allocation (bench/ingest.sh).
  const auto remaining = parser.content_length_remaining();
  const bool grown = !remaining || *remaining > buffer_.capacity() - buffer_.size();
  if (grown) buffer_.reserve(std::min(buffer_.size() + kBodyReadSize, kReadBufferLimit));
  boost::system::error_code error;
  while (!error && !parser.is_done()) {
    const std::size_t before = parser.get().body().size();
    std::size_t read = 0;
    std::tie(error, read) = co_await http::async_read_some(stream_, buffer_, parser, kUseTuple);
    body.received(parser.get().body().size() - before);
  }
  if (grown) buffer_.shrink_to_fit();
  co_return error;
}

asio::awaitable<bool> Http1Connection::wait_for_admission(BodyLease& body) {
  while (!body.admitted()) {
    if (!stream_.socket().is_open()) co_return false;
    // A waiter looks for bodies that hold room without using it.
    body_room_.expires_at(bodies_->end_slow_bodies());
    if (body.admitted()) break;
    co_await body_room_.async_wait(kUseTuple);
  }
  co_return true;
}

void Http1Connection::end_stalled_body(std::uint64_t request, bool paced) {
  // The body may have arrived, or its connection moved on, since the budget
  // chose it.
  if (request != arriving_request_ || timed_out_) return;
  timed_out_ = true;
  paced_out_ = paced;
  boost::system::error_code ignored;
  stream_.socket().cancel(ignored);
  body_room_.cancel();
}

void Http1Connection::wake() {
  if (stream_waker_) stream_waker_->wake();
}

asio::awaitable<boost::system::error_code> Http1Connection::write_now(
    const std::vector<asio::const_buffer>& bytes, const std::function<std::shared_ptr<void>()>& on_wait) {
  // The socket is non-blocking while a stream is written: what it takes at
  // once costs one system call and no trip through the scheduler; only what
  // it cannot take now waits for room.
  boost::system::error_code error;
  std::size_t written = stream_.socket().write_some(bytes, error);
  if (error == asio::error::would_block || error == asio::error::try_again) {
    error = {};
    written = 0;
  }
  wrote(written);
  if (error || written == asio::buffer_size(bytes)) co_return error;
  const std::shared_ptr<void> hold = on_wait ? on_wait() : nullptr;
  beast::buffers_suffix<std::vector<asio::const_buffer>> rest(bytes);
  rest.consume(written);
  // A write at a time, so the client's progress moves as it takes: a large
  // frame to a slow reader is not one long silence.
  while (asio::buffer_size(rest) > 0) {
    auto [rest_error, n] = co_await stream_.async_write_some(rest, kUseTuple);
    rest.consume(n);
    wrote(n);
    if (rest_error) co_return rest_error;
  }
  co_return boost::system::error_code{};
}

asio::awaitable<void> Http1Connection::run(std::shared_ptr<Http1Connection> self) {
  bool unread_input = false;
  // When the last answer began to go out: the connection is idle since then.
  // A client that has read the answer may open another connection at once,
  // which must count as the younger at the connection cap.
  std::optional<std::chrono::steady_clock::time_point> answered;
  while (!self->stop_requested_) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kTransportBodyLimit);
    self->busy_ = false;

    // The wait for a header starts after accept and after every answer, so
    // an idle keep-alive connection is bounded as well as a slow one.
    self->arm(self->options_.header_timeout);
    if (answered) {
      self->marks_->idle.set_at(*answered);
    } else {
      self->marks_->idle.set();
    }
    HeadLease head_room(self->head_account_);
    auto [read_error, header_bytes] = co_await self->read_head(parser, head_room);
    self->marks_->idle.clear();
    self->disarm();
    if (read_error && self->timed_out_) {
      // Silence is no request: close without a word. Half a header gets
      // told why the connection ends.
      if (self->buffer_.size() > 0 || parser.got_some()) {
        self->arm(self->options_.write_timeout);
        HttpResponse refusal = request_timeout();
        co_await self->write_answer(std::move(refusal), 11, false, false);
        self->disarm();
      }
      break;
    }
    HttpRequest request;
    const std::uint64_t request_number = ++self->requests_read_;
    BodyLease body;
    bool keep_alive = false;
    unsigned version = 11;
    if (!read_error) {
      self->busy_ = true;
      read_error = field_count_error(parser.get());
      if (!read_error) read_error = target_error(parser.get());
      if (!read_error) read_error = framing_error(parser);
    }
    if (!read_error) {
      const auto& header = parser.get();
      request = request_head(header);
      self->keep_parsed_head(head_room, request, header_bytes);
      keep_alive = header.keep_alive();
      version = header.version();
      if (!parser.is_done()) {
        read_error = co_await self->receive_body(parser, body, request_number, head_room);
        self->marks_->request.clear();
        if (read_error && self->timed_out_) {
          // Given back first: a body ended for its pace makes room.
          body.release();
          HttpResponse refusal = self->paced_out_ ? error_response(408, slow_body_message()) : request_timeout();
          self->arm(self->options_.write_timeout);
          co_await self->write_answer(std::move(refusal), 11, false, false);
          self->disarm();
          unread_input = true;
          break;
        }
      }
    }
    if (read_error) {
      if (auto refusal = refusal_for(read_error)) {
        self->arm(self->options_.write_timeout);
        co_await self->write_answer(std::move(*refusal), 11, false, false);
        self->disarm();
        unread_input = true;
      }
      break;
    }

    request.body = std::move(parser.release().body());
    request.client_left = [probe = self->take_probe_] { return probe->peer_closed(); };
    const HttpMethod method = request.method;
    const bool head = method == HttpMethod::Head;
    const AnswerBudgets budgets{nullptr, self->server_answers_};
    HttpResponse response = co_await self->service_->handle(std::move(request), &budgets);
    body.release();
    head_room.release();

    if (response.upgrade && response.status == 101) {
      if (auto* takeover = dynamic_cast<SocketTakeover*>(response.upgrade.get())) {
        self->upgraded_ = true;
        self->marks_->stream.set();
        self->takeover_.stopping = self->stop_requested_;
        self->takeover_.limits = self->options_;
        self->take_probe_->detach();  // the socket is the new protocol's
        co_await takeover->run(self->stream_, response.headers, self->takeover_);
        break;
      }
      response = error_response(500, "internal error");
    }
    keep_alive = keep_alive && !self->stop_requested_;
    // An answer of its own end is written as any answer but piece by piece:
    // the budgets count only what it built (most hold pointers and one frame).
    std::optional<AnswerLease> built;
    if (response.stream && response.stream->finite()) {
      const std::uint64_t answer = self->begin_answer(response.stream->progress());
      const std::size_t bytes = response.stream->built_bytes();
      built = budgets.admit(method, bytes, self->holder(answer));
      if (!built) response = over_budget_response(response, budgets.whose_room_refused_answer(bytes));
    }
    // Every answer is limited by its client's progress, not by its length.
    if (response.stream && response.stream->finite()) {
      self->arm_quiet(self->options_.write_timeout);
      answered = std::chrono::steady_clock::now();
      const bool go_on = co_await self->write_stream(std::move(response), version, head, keep_alive);
      self->disarm();
      self->end_of_answer();
      built.reset();
      if (!go_on) break;
      continue;
    }
    if (response.stream) {
      self->begin_answer(response.stream->progress());
      co_await self->write_stream(std::move(response), version, head, false);
      self->end_of_answer();
      break;
    }
    // Held until written: a socket that does not drain keeps the answer.
    const std::uint64_t answer = self->begin_answer(std::make_shared<TakeProgress>());
    std::optional<AnswerLease> lease = budgets.admit(method, response.body.size(), self->holder(answer));
    if (!lease) response = over_budget_response(response, budgets.whose_room_refused_answer(response.body.size()));
    self->arm_quiet(self->options_.write_timeout);
    answered = std::chrono::steady_clock::now();
    auto write_error = co_await self->write_answer(std::move(response), version, keep_alive, head);
    self->disarm();
    self->end_of_answer();
    if (write_error || !keep_alive) break;
  }
  co_await self->close(unread_input);
}

asio::awaitable<boost::system::error_code> Http1Connection::write_answer(HttpResponse response, unsigned version,
                                                                        bool keep_alive, bool head) {
  if (head) {
    // The service has put the GET body's length in content-length already.
    http::response<http::empty_body> message;
    copy_head(response, message, version);
    message.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> serializer(message);
    co_return co_await write_serialized(serializer);
  }
  http::response<http::string_body> message;
  copy_head(response, message, version);
  message.body() = std::move(response.body);
  message.prepare_payload();
  message.keep_alive(keep_alive);
  http::response_serializer<http::string_body> serializer(message);
  co_return co_await write_serialized(serializer);
}

template <class Serializer>
asio::awaitable<boost::system::error_code> Http1Connection::write_serialized(Serializer& serializer) {
  while (!serializer.is_done()) {
    // Ended meanwhile with nothing of the socket's under way to cancel.
    if (client_gone_) co_return asio::error::operation_aborted;
    auto [error, n] = co_await http::async_write_some(stream_, serializer, kUseTuple);
    wrote(n);
    if (error) co_return error;
  }
  co_return boost::system::error_code{};
}

// No time limit here for an event stream: it lives as long as its client
// follows it, and a client that stops reading is noticed by the drain at
// shutdown at the latest. An answer that ends by itself is under the write
// time limit its caller armed, as any answer: a client that takes nothing for
// that long loses the connection, and with it what the answer still held.
// HTTP/1.0 has no chunked coding (RFC 9112 §6.1): there the frames go out as
// they are and a body of unknown length ends where the connection does.
// True when the connection may read the next request.
asio::awaitable<bool> Http1Connection::write_stream(HttpResponse response, unsigned version, bool head,
                                                    bool keep_alive) {
  std::shared_ptr<StreamBody> body = std::move(response.stream);
  const bool finite = body->finite();
  const bool sized = finite && response.headers.find("content-length") != nullptr;
  const bool chunked = version >= 11 && !sized;
  // An event stream ends the connection with it: what the client sent
  // meanwhile has been read and dropped by the watcher. An answer keeps it
  // when its end shows without closing.
  keep_alive = keep_alive && finite && (sized || chunked);
  http::response<http::empty_body> message;
  copy_head(response, message, version);
  if (!sized) message.chunked(chunked);
  message.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> serializer(message);
  // Marked before the head goes out: a client that has read it and opens
  // further streams must find this one the older at the connection cap.
  if (!head && !finite) {
    marks_->stream.set();
    bound_stream_send_buffer(stream_.socket());
  }
  auto [head_error, head_bytes] = co_await http::async_write_header(stream_, serializer, kUseTuple);
  wrote(head_bytes);
  if (head_error) co_return false;
  if (head) co_return keep_alive;

  // One wake hops onto the strand per burst: the notifier holds a wake that
  // finds no waiter, and further ones coalesce (the stream takes every frame
  // that is ready in one go).
  auto waker = std::make_shared<Notifier>(stream_.get_executor());
  boost::system::error_code ignored;
  stream_.socket().non_blocking(true, ignored);
  body->set_waker(waker);
  stream_waker_ = waker;  // also how an ender wakes a body that waits
  if (!finite) {
    streaming_ = true;
    asio::co_spawn(stream_.get_executor(), watch_client(), asio::detached);
  }

  bool clean_end = true;
  bool ended = false;
  const std::function<void()> ender = answer_ender(writing_answer_);
  // An answer is written whole, even once the server is asked to stop: its
  // time limit bounds it. A limit that passed between two writes (it cancels
  // only a write under way) ends it at the next.
  while (!client_gone_ && (finite || !stop_requested_)) {
    if (finite && timed_out_) {
      clean_end = false;
      break;
    }
    // Every frame ready now goes out in one write (on HTTP/1.1 each as a
    // chunk of its own): under load a write per frame would cost a system
    // call per event and subscriber.
    OutgoingBytes batch;
    std::vector<SharedText> shared;  // what the batch holds of the frames' own texts
    std::size_t shared_bytes = 0;
    BodyPoll next;
    do {
      next = body->poll(StreamBody::Clock::now());
      // An empty chunk would end a chunked body, and an empty frame says nothing.
      if (next.kind != BodyPoll::Kind::Frame || next.frame.empty()) continue;
      if (chunked) {
        append_chunk(batch, next.frame);
      } else {
        batch.add(next.frame);
      }
      if (next.frame.shared && next.frame.shared->size() >= kSharedTextMin) {
        shared_bytes += next.frame.shared->size();
        shared.push_back(next.frame.shared);
      }
    } while (next.kind == BodyPoll::Kind::Frame && batch.size() < kStreamBatchBytes);
    ended = next.kind == BodyPoll::Kind::End;
    if (!batch.empty()) {
      const auto stalled = [&] {
        return body->stalled(shared, batch.size() - shared_bytes, ender);
      };
      if (auto error = co_await write_now(batch.buffers(), stalled)) {
        clean_end = false;
        break;
      }
    }
    if (next.kind == BodyPoll::Kind::Abort) {
      // What came before goes out, then the connection closes without the
      // last chunk (or short of its length): the client knows the answer is
      // cut.
      clean_end = false;
      break;
    }
    if (!batch.empty()) {
      if (ended) break;
      continue;  // more may have come meanwhile
    }
    if (ended) break;
    // The keep-alive timer is armed only when it would fire too late: a
    // frame moves the deadline later, and a timer that fires early costs one
    // pull that finds nothing, where re-arming it for every frame would cost
    // a timer operation per event and subscriber.
    if (next.deadline &&
        (wake_timer_.expiry() <= StreamBody::Clock::now() || *next.deadline < wake_timer_.expiry())) {
      wake_timer_.expires_at(*next.deadline);
      wake_timer_.async_wait([waker](const boost::system::error_code& error) {
        if (!error) waker->wake();
      });
    }
    // Time the body waits for the server is not its client's.
    const auto waited_from = StreamBody::Clock::now();
    server_waiting_since_ = waited_from;
    co_await waker->wait();
    server_waiting_since_.reset();
    body->progress()->server_waited(StreamBody::Clock::now() - waited_from);
  }
  wake_timer_.cancel();
  streaming_ = false;
  stream_waker_.reset();
  body->set_waker(nullptr);
  body.reset();  // the subscription ends here, not with the connection
  if (clean_end && !client_gone_ && chunked) {
    auto last_chunk = http::make_chunk_last();
    auto [error, n] = co_await asio::async_write(stream_, last_chunk, kUseTuple);
    if (error) clean_end = false;
  }
  co_return finite && ended && clean_end && keep_alive;
}

std::uint64_t Http1Connection::begin_answer(std::shared_ptr<TakeProgress> progress) {
  answer_progress_ = std::move(progress);
  answer_progress_->follow_with(take_probe_);
  server_waiting_since_.reset();
  writing_answer_ = ++answers_begun_;
  return writing_answer_;
}

void Http1Connection::end_of_answer() {
  writing_answer_ = 0;
  if (answer_progress_) answer_progress_->follow_with(nullptr);
  answer_progress_.reset();
  server_waiting_since_.reset();
}

AnswerHolder Http1Connection::holder(std::uint64_t answer) { return {answer_progress_, answer_ender(answer)}; }

std::function<void()> Http1Connection::answer_ender(std::uint64_t answer) {
  // One shared capture, which a function holds in place: a copy of the
  // ender (one per frame that stalls) costs no allocation.
  struct Target {
    std::weak_ptr<Http1Connection> connection;
    std::uint64_t answer;
  };
  return [target = std::make_shared<const Target>(Target{weak_from_this(), answer})] {
    if (auto self = target->connection.lock()) {
      asio::post(self->executor(), [self, answer = target->answer] { self->end_answer(answer); });
    }
  };
}

void Http1Connection::end_answer(std::uint64_t answer) {
  // Numbered, as an ender may run once its answer is over and the next one
  // on the connection is written.
  if (answer != writing_answer_) return;
  // The write waiting for the client fails, and with it the answer; what the
  // kernel still queues for the client goes with the socket.
  drop_unsent_at_close(stream_.socket());
  boost::system::error_code ignored;
  stream_.socket().cancel(ignored);
  client_gone_ = true;
  wake();
}

// While a stream is written, the only thing a client can still say is that
// it has gone; anything else it sends is dropped.
asio::awaitable<void> Http1Connection::watch_client() {
  auto self = shared_from_this();
  std::array<char, 4096> sink;
  // Bytes already buffered (a pipelined request) are no sign of life or death.
  for (;;) {
    auto [error, n] = co_await stream_.async_read_some(asio::buffer(sink), kUseTuple);
    if (error) break;
  }
  client_gone_ = true;
  wake();
}

asio::awaitable<void> Http1Connection::close(bool unread_input) {
  // The pending wait holds the connection: it ends with the connection.
  armed_ = false;
  deadline_.cancel();
  boost::system::error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  take_probe_->detach();
  if (unread_input && stream_.socket().is_open()) {
    stream_.expires_after(kLingerTime);
    std::array<char, 16 * 1024> sink;
    for (std::size_t dropped = 0; dropped < kLingerBytes;) {
      auto [error, n] = co_await stream_.async_read_some(asio::buffer(sink), kUseTuple);
      if (error) break;
      dropped += n;
    }
  }
  stream_.close();
}

}  // namespace morva::server
