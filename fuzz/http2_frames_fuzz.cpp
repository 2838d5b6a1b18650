// Hostile HTTP/2 peers: the client preface, then mutated frame sequences, sent
// over a real loopback connection to a server with the real route table; then
// the sending side is closed. The server must close the connection within a
// bounded time and go on answering a well-behaved HTTP/1.1 request; a crash or
// a hang stops the run.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "routes/routes.h"

namespace {

using namespace morva;
using namespace morva::server;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

fuzz::LoopbackServer& fuzz_server() {
  static auto* instance = new fuzz::LoopbackServer("morva-fuzz-h2", [] { return create_router(SessionStore()); });
  return *instance;
}

[[noreturn]] void fail(const char* what, const std::string& input) {
  std::fprintf(stderr, "FAIL: %s (input of %zu bytes)\n", what, input.size());
  std::abort();
}

// Sends everything, reads until the server closes; false on a time-out.
bool send_and_drain(std::uint16_t port, const std::string& bytes, std::string* answer = nullptr) {
  int fd = fuzz::connect_loopback(port);
  if (fd < 0) std::abort();
  for (std::size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed first: allowed
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buffer[16384];
  bool closed = false;
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      closed = true;
      break;
    }
    if (n < 0) break;  // time-out
    if (answer) answer->append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return closed;
}

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string out;
  out.push_back(static_cast<char>(payload.size() >> 16));
  out.push_back(static_cast<char>(payload.size() >> 8));
  out.push_back(static_cast<char>(payload.size()));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(stream >> shift));
  return out + payload;
}

// GET /api/v1/health/readiness for 127.0.0.1 in HPACK: indexed :method GET and
// :scheme http, literal :path and :authority without indexing.
std::string request_block(std::string_view path) {
  std::string block = "\x82\x86";
  block += '\x04';
  block += static_cast<char>(path.size());
  block += path;
  block += '\x01';
  block += static_cast<char>(9);
  block += "127.0.0.1";
  return block;
}

}  // namespace

std::vector<std::string> fuzz_seeds() {
  const std::string settings = frame(0x4, 0, 0, "");
  const std::string get = frame(0x1, 0x5, 1, request_block("/api/v1/health/readiness"));
  const std::string post = frame(0x1, 0x4, 3, request_block("/api/v1/ingest/event") + "\x0f\x10\x10" "application/json");
  return {
      settings + get,
      settings + frame(0x1, 0x4, 1, request_block("/api/v1/health")) + frame(0x0, 0x1, 1, "{}"),
      settings + post + frame(0x0, 0x0, 3, "{\"hookName\":") + frame(0x0, 0x1, 3, "\"Stop\"}"),
      settings + frame(0x6, 0, 0, "12345678") + frame(0x8, 0, 0, std::string("\x00\x00\x10\x00", 4)) + get,
      settings + frame(0x1, 0x1, 1, request_block("/x").substr(0, 4)) + frame(0x9, 0x4, 1, request_block("/x").substr(4)),
      settings + get + frame(0x3, 0, 1, std::string("\x00\x00\x00\x08", 4)) + frame(0x7, 0, 0, std::string(8, '\0')),
      frame(0x4, 0, 0, std::string("\x00\x03\x00\x00\x00\x01\x00\x04\x7f\xff\xff\xff", 12)) + get + get,
  };
}

std::vector<std::string> fuzz_words() {
  return {frame(0x4, 0, 0, ""), frame(0x4, 0x1, 0, ""), frame(0x6, 0, 0, "12345678"),
          frame(0x3, 0, 1, std::string(4, '\0')), frame(0x8, 0, 1, std::string("\x7f\xff\xff\xff", 4)),
          frame(0x0, 0x1, 1, "x"), frame(0x9, 0x4, 1, ""), frame(0x1, 0x24, 5, std::string(5, '\0') + "\x82"),
          std::string("\x00\x40\x00", 3), "\x82", "\x86", "\x84", "\x40\x01x\x01y", "\x3f\xe1\x1f"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::LoopbackServer& server = fuzz_server();
  std::string input = std::string(kPreface) + std::string(reinterpret_cast<const char*>(data), size);
  if (!send_and_drain(server.port, input)) fail("the connection stayed open after the client's end of input", input);
  std::string answer;
  send_and_drain(server.port, "GET /api/v1/health/readiness HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
                            "\r\nConnection: close\r\n\r\n", &answer);
  if (answer.rfind("HTTP/1.1 200 ", 0) != 0) fail("a well-behaved request went unanswered afterwards", input);
  return 0;
}
