// Raw bytes from a hostile client, sent over a real loopback connection to a
// server with the real route table (plus routes that take every kind of
// input), then the sending side is closed. The server must answer with well
// formed HTTP responses only and close the connection within a bounded time;
// a crash, a hang, or garbage on the wire stops the run.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/http.hpp>

#include "loopback_server.h"
#include "routes/routes.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace morva;
using namespace morva::server;

// Parameter type for the /q route. query_fields pairs each query name with the member of the same
// name; both members are optional, and the handler reads a through value_or, so an absent a
// answers with an empty string.
struct Record {
  std::optional<std::string> a;
  std::optional<std::string> b;
  static constexpr auto query_fields() {
    return std::array{QueryField<Record>{"a", &Record::a}, QueryField<Record>{"b", &Record::b}};
  }
};

// Starts from the application's full route table and adds test routes, each echoing what it
// extracted into JSON. /p/{id} is registered for both GET and PUT, and /p/{id}/x shares its prefix
// with it.
Router fuzz_router() {
  Router router = create_router(SessionStore());
  router.get("/p/{id}", [](PathText id) { return Json{{"id", id.text}}; });
  router.get("/p/{id}/x", [](PathText id, QueryMap query) { return Json{{"id", id.text}, {"n", query.values().size()}}; });
  router.get("/q", [](Query<Record> q) { return Json{{"a", q.value.a.value_or("")}}; });
  router.post("/j", [](QueryMap query, JsonBody body) { return Json{{"body", body.value}}; });
  router.put("/p/{id}", [](PathText id, JsonBody body) { return Json{{"id", id.text}, {"body", body.value}}; });
  return router;
}

fuzz::LoopbackServer& fuzz_server() {
  // Built on first use and never deleted, so the server and its threads outlive every input.
  // "example.test" is passed as an extra allowed host, which gives the example.test entries in the
  // host and origin lists something to be accepted against.
  static auto* instance = new fuzz::LoopbackServer("morva-fuzz", fuzz_router, "example.test");
  return *instance;
}

// Statuses seen, printed at exit: shows which layers the inputs reached.
struct StatusTally {
  // Count per response status. Key 0 collects outputs that were only checked for a status line
  // because the input held HEAD.
  std::map<int, std::uint64_t> counts;
  std::uint64_t silent = 0;  // connections closed without an answer
  std::uint64_t http2 = 0;   // connections that spoke HTTP/2
  // Runs as a global's destructor at normal process exit, so a run that ends in abort prints no
  // tally.
  ~StatusTally() {
    std::fprintf(stderr, "statuses:");
    for (const auto& [status, n] : counts) std::fprintf(stderr, " %d=%llu", status, static_cast<unsigned long long>(n));
    std::fprintf(stderr, " none=%llu http2=%llu\n", static_cast<unsigned long long>(silent),
                 static_cast<unsigned long long>(http2));
  }
} tally;

[[noreturn]] void fail(const char* what, const std::string& input, const std::string& output) {
  // Prints at most 4096 bytes each of input and output, raw, then aborts so the fuzzer records the
  // input as a crash.
  std::fprintf(stderr, "FAIL: %s\n--- input (%zu bytes) ---\n", what, input.size());
  std::fwrite(input.data(), 1, std::min<std::size_t>(input.size(), 4096), stderr);
  std::fprintf(stderr, "\n--- output (%zu bytes) ---\n", output.size());
  std::fwrite(output.data(), 1, std::min<std::size_t>(output.size(), 4096), stderr);
  std::fprintf(stderr, "\n");
  std::abort();
}

// Replaces each "{host}" with the server's own authority (and "{port}" with
// its port), so that mutations reach the routes and not only the Host screen.
std::string with_host(std::string_view text, std::uint16_t port) {
  const std::string port_text = std::to_string(port);
  const std::string host = "127.0.0.1:" + port_text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    // Near the end substr returns fewer than six characters, which never equal a marker, so no
    // separate bounds check is needed.
    if (text.substr(at, 6) == "{host}") {
      out += host;
      at += 6;
    } else if (text.substr(at, 6) == "{port}") {
      out += port_text;
      at += 6;
    } else {
      out += text[at++];
    }
  }
  return out;
}

// Reads choices from the input bytes, so that mutations of one input make
// neighbouring requests.
class Choices {
 public:
  // Holds a view, so the bytes must outlive the object.
  explicit Choices(std::string_view bytes) : bytes_(bytes) {}
  // Past the end each call still advances and yields 0, so a short input picks the first entry of
  // every later list. n of 0 consumes no byte. Example: bytes 05 09 give next(4) = 1, next(8) = 1,
  // then next(3) = 0.
  std::size_t next(std::size_t n) {
    if (n == 0) return 0;
    unsigned char b = at_ < bytes_.size() ? static_cast<unsigned char>(bytes_[at_]) : 0;
    ++at_;
    return b % n;
  }
  template <std::size_t N>
  const char* pick(const char* const (&list)[N]) { return list[next(N)]; }
  bool exhausted() const { return at_ >= bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Well formed requests (mostly) with hostile parts: targets, hosts, origins,
// content types, framings and bodies, several pipelined on one connection.
std::string structured_requests(std::string_view bytes) {
  static const char* const kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "BREW"};
  static const char* const kSegments[] = {"api", "v1", "health", "status", "readiness", "p", "x", "q", "j",
                                          "", "%20", "%00", "%ff", "%C3%A9", "%e2%82", "%2F", "%25", "%",
                                          "%g1", "a%", "\xc3\xa9", "\xff", "..", ".", "{id}", "~", "a+b"};
  static const char* const kQueries[] = {"",        "?",       "?a=1",        "?a=1&a=2",  "?b=%ff",
                                         "?=&&=",   "?a",      "?a=%00",      "?a=+%2B+",  "?%C3%A9=%E2%82%AC",
                                         "?a=1#f",  "#frag",   "?a=%",        "?a=%F0%9F%98%80&b=\xc3\xa9"};
  static const char* const kHosts[] = {"{host}", "localhost:{port}", "LOCALHOST:{port}", "127.0.0.1:0{port}",
                                       "example.test", "example.test:1", "evil.test", "", "[::1]:{port}",
                                       "127.0.0.1", "{host}\r\nHost: {host}", "127.0.0.1:{port}:1", "[", "\xff"};
  // A nullptr entry in kOrigins or kTypes means that header is left out. The "{host}" and "{port}"
  // markers stay in the text until with_host fills them.
  static const char* const kOrigins[] = {nullptr, "http://{host}", "https://example.test", "null",
                                         "http://evil.test", "http://localhost:{port}", "HTTP://{host}", "http://",
                                         "http://{host}\r\nOrigin: http://{host}"};
  static const char* const kTypes[] = {nullptr, "application/json", "application/json; charset=utf-8",
                                       "application/vnd.x+json", "text/plain", "+json", "application/+json",
                                       "APPLICATION/JSON ;", "application/json/x", "*/*"};
  // Absolute-form targets, some naming a foreign or an odd authority.
  static const char* const kAuthorities[] = {"", "", "", "", "http://{host}", "HTTP://localhost:{port}",
                                             "http://evil.test", "http://user@{host}", "ftp://{host}", "http://"};
  // Transfer-Encodings a proxy in front may read otherwise than the server.
  static const char* const kCodings[] = {"xchunked", "identity", "gzip", "chunked, identity", "gzip, chunked",
                                         "identity, chunked", " CHUNKED\t", "chunked;x=1", "", "chunked, chunked",
                                         "gzip\r\nTransfer-Encoding: chunked", "chunked\r\nContent-Length: 3",
                                         "chunked\r\nTransfer-Encoding: chunked"};
  static const char* const kBodies[] = {"",        "null",     "[1,2]",      "{\"a\":{\"b\":[true]}}",
                                        "[",       "\"\\ud800\"", "1e999",   "-0",
                                        "\xff",    "{\"a\":1}x", "\"\\u0000\"", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]"};
  // Every choice takes one byte in order, and which choices are made depends on earlier ones (a
  // host is picked only if a Host line is written), so changing one byte can shift every later
  // pick.
  Choices c(bytes);
  std::string out;
  // One to four pipelined requests: the first byte mod 4, plus one.
  int requests = 1 + static_cast<int>(c.next(4));
  for (int r = 0; r < requests; ++r) {
    std::string method = c.pick(kMethods);
    std::string target = c.pick(kAuthorities);
    int segments = static_cast<int>(c.next(6));
    if (segments == 0) target += "/";
    for (int i = 0; i < segments; ++i) target += std::string("/") + c.pick(kSegments);
    target += c.pick(kQueries);
    // HTTP/1.0 only when the byte is a multiple of 8, otherwise HTTP/1.1.
    std::string text = method + " " + target + " HTTP/1." + (c.next(8) == 0 ? "0" : "1") + "\r\n";
    // The Host line is left out one time in eight, and the kHosts entry containing "\r\n" writes a
    // second Host header.
    if (c.next(8) != 0) text += std::string("Host: ") + c.pick(kHosts) + "\r\n";
    if (const char* origin = c.pick(kOrigins)) text += std::string("Origin: ") + origin + "\r\n";
    if (const char* type = c.pick(kTypes)) text += std::string("Content-Type: ") + type + "\r\n";
    std::string body = c.pick(kBodies);
    // One time in three the body gets a prefix of 13 times 0 to 199 brackets, up to 2587, nesting
    // far deeper than the listed bodies.
    if (c.next(3) == 0) body = std::string(c.next(200) * 13, '[') + body;
    // Framing by value: 0 sends no length, 1 chunked, 2 a Content-Length 0 to 2 bytes too large, 6
    // a suspect Transfer-Encoding; 3 adds Expect: 100-continue and falls into the default, and 4
    // and 5 give the exact Content-Length.
    switch (c.next(7)) {
      case 0:
        break;  // no framing
      case 1: {  // chunked, sometimes with a wrong size
        text += "Transfer-Encoding: chunked\r\n\r\n";
        // One time in four the chunk size claims 0 to 4 extra bytes. Example: body "[1,2]" with 3
        // extra is sent as "8\r\n[1,2]\r\n0\r\n\r\n".
        std::size_t claimed = body.size() + (c.next(4) == 0 ? c.next(5) : 0);
        char size[32];
        std::snprintf(size, sizeof size, "%zx", claimed);
        // An empty body sends only the last chunk. The header block already ends with its blank
        // line, so continue skips the optional Connection line and the blank line added below.
        text += (body.empty() ? "" : std::string(size) + "\r\n" + body + "\r\n") + "0\r\n\r\n";
        out += text;
        continue;
      }
      case 2:
        text += "Content-Length: " + std::to_string(body.size() + c.next(3)) + "\r\n";
        break;
      case 6: {  // a suspect Transfer-Encoding, the body chunked or not
        // Some kCodings entries carry "\r\n" and so add a second Transfer-Encoding or a
        // Content-Length header.
        text += std::string("Transfer-Encoding: ") + c.pick(kCodings) + "\r\n\r\n";
        // Half the time the body is chunk-encoded with its exact size; otherwise it follows the
        // blank line bare.
        if (c.next(2) == 0) {
          char size[32];
          std::snprintf(size, sizeof size, "%zx", body.size());
          body = (body.empty() ? "" : std::string(size) + "\r\n" + body + "\r\n") + "0\r\n\r\n";
        }
        out += text + body;
        continue;
      }
      case 3:
        text += "Expect: 100-continue\r\n";
        [[fallthrough]];
      default:
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        break;
    }
    // One request in sixteen asks for close. The blank line ending the headers is added together
    // with the body.
    if (c.next(16) == 0) text += "Connection: close\r\n";
    out += text + "\r\n" + body;
  }
  return out;
}

}  // namespace

std::vector<std::string> fuzz_seeds() {
  // Seeds starting with "~" are byte streams for structured_requests; the rest are raw requests
  // with {host} and {port} markers. Example: in the first seed the byte after "~" is 01, so 1 + 1
  // % 4 gives two requests.
  return {
      "~\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14",
      "~\x00\x01\x01\x02\x01\x00\x00\x01\x01\x03\x00\x04\x05",
      "~\x03\x02\x05\x06\x07\x08\x09\x0a\x03\x00\x07\x02\x02\x01\x04\x00\x00\x05\x03\x01",
      "GET /api/v1/health HTTP/1.1\r\nHost: {host}\r\n\r\n",
      "GET /api/v1/status HTTP/1.1\r\nHost: {host}\r\n\r\nGET /api/v1/health/readiness HTTP/1.1\r\nHost: {host}\r\n\r\n",
      "HEAD /api/v1/health HTTP/1.1\r\nHost: localhost:{port}\r\nOrigin: http://{host}\r\n\r\n",
      "OPTIONS /api/v1/health HTTP/1.1\r\nHost: {host}\r\nOrigin: http://{host}\r\nAccess-Control-Request-Method: POST\r\n\r\n",
      "GET /p/a%20b%C3%A9?x=1&y=%ff HTTP/1.1\r\nHost: {host}\r\n\r\n",
      "GET /p/a/x?k=v&k=w&=&&%zz HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n",
      "GET /q?a=1&b=2&a=3 HTTP/1.1\r\nHost: {host}\r\n\r\n",
      "POST /j?z=1 HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"a\":[1,2.5]}",
      "POST /j HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/vnd.x+json; charset=utf-8\r\n"
      "Transfer-Encoding: chunked\r\n\r\n4\r\n[[1]\r\n1;ext=1\r\n]\r\n0\r\nTrailer: x\r\n\r\n",
      "PUT /p/%E2%82%AC HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
      "Content-Length: 4\r\n\r\nnull",
      "DELETE /api/v1/health HTTP/1.1\r\nHost: {host}\r\n\r\n",
      "GET http://{host}/api/v1/health HTTP/1.1\r\nHost: {host}\r\n\r\n",
      "GET /api/v1/health HTTP/1.0\r\nHost: example.test\r\nConnection: keep-alive\r\n\r\n",
      "POST /j HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n"
      "[[[[[[[[[[[[[[[[[[[[\"\\u0000\\ud800\"]]]]]]]",
      // Framings that once let a body pass for a second request.
      "POST /j HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\nTransfer-Encoding: xchunked\r\n\r\n"
      "POST /api/v1/ingest/event HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
      "Content-Length: 24\r\n\r\n{\"sessionId\":\"SMUGGLED\"}",
      "POST /j HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\nTransfer-Encoding: identity\r\n\r\n"
      "GET /api/v1/health HTTP/1.1\r\nHost: {host}\r\n\r\n",
      "POST /j HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\nTransfer-Encoding: gzip\r\n\r\n"
      "GET /api/v1/health HTTP/1.1\r\nHost: {host}\r\n\r\n",
      "POST /j HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked, identity\r\n"
      "\r\n3\r\n[1]\r\n0\r\n\r\n",
      "POST /j HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\nTransfer-Encoding: gzip, chunked\r\n"
      "\r\n3\r\n[1]\r\n0\r\n\r\n",
      "POST /j HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\nTransfer-Encoding: gzip\r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\n[1]\r\n0\r\n\r\n",
      "POST /j HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\nTransfer-Encoding: gzip\r\n"
      "Content-Length: 3\r\n\r\n[1]",
      "POST /j HTTP/1.0\r\nHost: {host}\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
      "\r\n3\r\n[1]\r\n0\r\n\r\n",
      "GET http://evil.example/api/v1/sessions HTTP/1.1\r\nHost: {host}\r\n\r\n",
      "GET http://{host}/p/abs?x=1 HTTP/1.1\r\nHost: evil.example\r\n\r\nGET * HTTP/1.1\r\nHost: {host}\r\n\r\n",
  };
}

std::vector<std::string> fuzz_words() {
  // Dictionary pieces for mutation: header names, percent and JSON escapes, numeric edge values,
  // the HTTP/2 preface and the markers that with_host fills.
  return {"\r\n",          "\r\n\r\n",         "{host}",        "Host: ",          "Content-Length: ",
          "Transfer-Encoding: chunked\r\n", "Connection: close\r\n", "Origin: ",      "%",
          "%00",           "%ff",              "%C3%A9",        "%2F",             "%25",
          "?",             "&",                "=",             "/",               "//",
          "{",             "[",                "\"",            "\\u",             "\\ud800",
          "ffffffffffffffff", "18446744073709551616", "-1",     "0\r\n\r\n",       "HTTP/1.1",
          "HTTP/1.0",      "HTTP/2.0",         "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "Expect: 100-continue\r\n",
          "application/json", "+json",         ";",             "\xc0\x80",        "\xed\xa0\x80",
          "GET ",          "POST ",            "OPTIONS * ",    "CONNECT ",        " ",
          "\t",            "\0",               "1e999",         "[[[[[[[[",        "\x7f",
          "Transfer-Encoding: ", "gzip, ",      "identity",      "xchunked",        "http://{host}",
          "http://evil.test"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::LoopbackServer& s = fuzz_server();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Inputs that start with "~" (all of them when MORVA_FUZZ_STRUCTURED is
  // set) choose structured requests; the rest are sent as they are.
  static const bool always_structured = std::getenv("MORVA_FUZZ_STRUCTURED") != nullptr;
  // The "~" is removed even when the environment variable already makes the input structured, so a
  // seed's bytes mean the same either way.
  const bool structured = always_structured || bytes.starts_with('~');
  if (bytes.starts_with('~')) bytes.remove_prefix(1);
  // Raw inputs also pass through with_host, so markers in seeds and words become the server's own
  // authority.
  std::string input = with_host(structured ? structured_requests(bytes) : std::string(bytes), s.port);
  int fd = fuzz::connect_loopback(s.port);
  // A failed connection aborts at once with an empty output.
  if (fd < 0) fail("connect", input, "");

  // Sends while reading, so a large input never deadlocks against answers.
  std::string output;
  std::string_view rest = input;
  bool reset = false;
  while (!rest.empty()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and MSG_DONTWAIT lets a full send
    // buffer return at once instead of blocking while the server waits to write answers nobody
    // reads.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // A reset while sending is allowed. It also lets the read loop below wait out its deadline
    // instead of failing on the first time-out.
    if (errno == EPIPE || errno == ECONNRESET) {
      reset = true;  // the server closed after a refusal: fine
      break;
    }
    char chunk[65536];
    // With the send buffer full, takes whatever answers are waiting so the server can go on
    // reading. An end of stream stops sending; with nothing to read, it waits 50 µs before trying
    // to send again.
    ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) output.append(chunk, static_cast<std::size_t>(got));
    if (got == 0) break;
    if (got < 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  ::shutdown(fd, SHUT_WR);
  // Consulted only when recv fails without a close: after a reset while sending, or after an error
  // other than a time-out.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    char chunk[65536];
    // A blocking recv bounded by the 5 s SO_RCVTIMEO that connect_loopback sets; a time-out
    // returns -1 with EAGAIN or EWOULDBLOCK.
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got > 0) {
      output.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    // End of stream and a reset both count as the server closing.
    if (got == 0 || (got < 0 && errno == ECONNRESET)) break;
    // A receive time-out means 5 s passed with neither data nor a close. After a reset while
    // sending it is not fatal at once, and the loop retries until the deadline.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !reset) fail("no close within 5 s", input, output);
    if (std::chrono::steady_clock::now() > until) fail("no close within 5 s", input, output);
  }
  ::close(fd);

  // A connection that opens with the whole HTTP/2 preface speaks HTTP/2, whose
  // frames are http2_frames_fuzz's to judge: here only the crash and the close
  // count.
  if (input.starts_with("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")) {
    ++tally.http2;
    return 0;
  }
  // An empty output is allowed and only counted; the loop below then checks nothing.
  if (output.empty()) ++tally.silent;
  // Everything the server wrote is a sequence of whole responses.
  std::string_view wire = output;
  // Searches the whole input, bodies and targets included, so any "HEAD" bytes switch to the
  // weaker check.
  const bool has_head = input.find("HEAD") != std::string::npos;
  while (!wire.empty()) {
    // A fresh parser per response, since a parser holds one message; wire keeps what is left after
    // each.
    http::response_parser<http::string_body> parser;
    // Raised so that large answers, such as echoed bodies, are not rejected by the parser's
    // default limit.
    parser.body_limit(64 * 1024 * 1024);
    // Answers to HEAD have no body; a HEAD anywhere in the input makes the
    // lengths ambiguous, so those outputs are only checked for a status line.
    if (has_head) {
      // Only the start of the output is checked here: the loop breaks after this status line.
      if (!wire.starts_with("HTTP/1.")) fail("output is not HTTP", input, output);
      ++tally.counts[0];
      break;
    }
    // Eager mode lets one put parse the body as well instead of stopping after the header, so a
    // whole response can be taken in one call.
    parser.eager(true);
    while (!parser.is_done()) {
      boost::system::error_code error;
      // put returns how many bytes it used; they are dropped from wire so the next put, or the
      // next parser, starts after them.
      std::size_t used = parser.put(asio::buffer(wire.data(), wire.size()), error);
      wire.remove_prefix(used);
      // All bytes used and still waiting: put_eof lets a response whose end is marked by the close
      // finish, and anything else means the output stopped inside a response.
      if (error == http::error::need_more && wire.empty()) {
        parser.put_eof(error);
        if (error || !parser.is_done()) fail("output ends inside a response", input, output);
      } else if (error && error != http::error::need_more) {
        fail("output is not whole HTTP responses", input, output);
      } else if (used == 0 && !parser.is_done()) {
        fail("output is not whole HTTP responses", input, output);
      }
    }
    // Each whole response adds to the tally. A 500 is taken as a handler failure, while other
    // error statuses are allowed answers to hostile input.
    int status = parser.get().result_int();
    ++tally.counts[status];
    if (status == 500) fail("a handler failed", input, output);
  }
  return 0;
}
