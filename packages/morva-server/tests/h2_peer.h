// An HTTP/2 client by hand on a blocking loopback socket, for tests that
// must say exactly what a hostile client says and when: a request whose body
// stops half way, a reset at the moment the test chooses.
#pragma once

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "raw_client.h"

namespace morva::server::testing {

inline constexpr int kH2Data = 0x0, kH2Headers = 0x1, kH2RstStream = 0x3, kH2Settings = 0x4;
inline constexpr int kH2EndStream = 0x1, kH2EndHeaders = 0x4;
inline constexpr std::string_view kH2ClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The largest frame payload a peer takes before its SETTINGS say more.
inline constexpr std::size_t kH2FrameLimit = 16 * 1024;

// A 9-byte frame header (length, type, flags, stream id) and its payload.
inline std::string h2_frame(int type, int flags, std::string_view payload, std::uint32_t stream = 0) {
  std::string out;
  for (int shift = 16; shift >= 0; shift -= 8) out.push_back(static_cast<char>(payload.size() >> shift));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(stream >> shift));
  out.append(payload);
  return out;
}

class H2Peer {
 public:
  // With a small `receive_buffer`, what the server sends stays in its own
  // buffers while the test reads nothing.
  explicit H2Peer(std::uint16_t port, int receive_buffer = 0)
      : port_(port),
        fd_(::socket(AF_INET, SOCK_STREAM, 0)),
        connected_(connect_loopback(fd_, port, std::chrono::milliseconds(20), receive_buffer)) {}
  ~H2Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  H2Peer(const H2Peer&) = delete;
  H2Peer& operator=(const H2Peer&) = delete;

  bool connected() const { return connected_; }
  // Bytes sent that the server's kernel has not acknowledged yet.
  std::size_t Unsent() const {
    int n = 0;
    return ::ioctl(fd_, SIOCOUTQ, &n) == 0 ? static_cast<std::size_t>(n) : 0;
  }

  // The preface is the caller's to send, or not (a server handed it already).
  bool Open(bool preface) {
    return Send((preface ? std::string(kH2ClientPreface) : std::string()) + h2_frame(kH2Settings, 0, ""));
  }

  // A JSON POST to `path` on `stream`; the body's first `sent` bytes go now
  // (all by default), and the request ends with them only when they are all.
  bool Post(std::uint32_t stream, std::string_view path, std::string_view body, std::size_t sent = SIZE_MAX) {
    std::string block = "\x83\x86";  // :method POST, :scheme http
    Literal(block, "\x01", Authority());
    Literal(block, "\x04", path);
    Literal(block, "\x0f\x10", "application/json");  // content-type
    Literal(block, "\x0f\x0d", std::to_string(body.size()));  // content-length
    std::string bytes = h2_frame(kH2Headers, kH2EndHeaders, block, stream);
    const std::string_view part = body.substr(0, sent);
    for (std::size_t at = 0; at < part.size(); at += kH2FrameLimit) {
      const std::string_view piece = part.substr(at, kH2FrameLimit);
      const bool last = at + piece.size() == body.size();
      bytes += h2_frame(kH2Data, last ? kH2EndStream : 0, piece, stream);
    }
    if (body.empty()) bytes += h2_frame(kH2Data, kH2EndStream, "", stream);
    return Send(bytes);
  }

  bool Get(std::uint32_t stream, std::string_view path) {
    std::string block = "\x82\x86";  // :method GET, :scheme http
    Literal(block, "\x01", Authority());
    Literal(block, "\x04", path);
    return Send(h2_frame(kH2Headers, kH2EndHeaders | kH2EndStream, block, stream));
  }

  // RST_STREAM with CANCEL, as a browser sends for a request it gave up on.
  bool Reset(std::uint32_t stream) { return Send(h2_frame(kH2RstStream, 0, std::string("\0\0\0\x08", 4), stream)); }

  // Whether `stream` was answered 200 within the receive time-out; frames of
  // other streams are skipped.
  bool AnsweredOk(std::uint32_t stream, std::chrono::milliseconds within) {
    for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
      while (received_.size() >= 9) {
        const std::size_t size = static_cast<unsigned char>(received_[0]) << 16 |
                                 static_cast<unsigned char>(received_[1]) << 8 |
                                 static_cast<unsigned char>(received_[2]);
        if (received_.size() < 9 + size) break;
        std::uint32_t id = 0;
        for (int i = 5; i < 9; ++i) id = id << 8 | static_cast<unsigned char>(received_[i]);
        const bool ok = received_[3] == kH2Headers && (id & 0x7FFFFFFF) == stream && size > 0 &&
                        received_[9] == '\x88';  // ":status 200", entry 8 of HPACK's static table
        received_.erase(0, 9 + size);
        if (ok) return true;
      }
      char chunk[16 * 1024];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n == 0) return false;
      if (n > 0) received_.append(chunk, static_cast<std::size_t>(n));
    }
    return false;
  }

 private:
  std::string Authority() const { return "127.0.0.1:" + std::to_string(port_); }
  // A literal field without indexing under an indexed name; short values
  // only (7 bits, no Huffman).
  static void Literal(std::string& out, std::string_view name_index, std::string_view value) {
    out += name_index;
    out.push_back(static_cast<char>(value.size()));
    out += value;
  }
  bool Send(std::string_view bytes) { return send_all(fd_, bytes); }

  std::uint16_t port_;
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

}  // namespace morva::server::testing
