// The kernel's side of a socket that carries an event stream (Server-Sent
// Events on HTTP/1.1 or HTTP/2, a WebSocket): what it may hold for a client
// that stops reading, beside what the server itself holds (the live account,
// session/live_events.h).
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace morva::server {

// The send buffer asked of the kernel for a stream's socket. Left to itself
// Linux grows a socket's send buffer up to tcp_wmem's maximum (4 MiB by
// default) whenever a large event is written, and keeps what it queued for a
// client that reads nothing until that client goes: 400 such clients held
// about 1.5 GiB of kernel memory, past the host's tcp_mem pressure line,
// which every TCP user of the machine then pays. Linux doubles the figure for
// its own overhead, so a stalled client holds at most 256 KiB of the kernel's
// memory (1,000 of them: 256 MiB). A client that keeps up is not slowed: on
// loopback and on a LAN the bytes in flight stay far below it
// (bench/streams.sh, event throughput with and without the bound).
//
// An answer of its own end (the audit trail, a report) keeps the kernel's
// growing buffer: bounded so, a 475 MB read over loopback took 1.3 to 1.6
// times as long and as much CPU on both protocols, while 200 readers of it
// that read nothing held 131 MiB of kernel memory unbounded against 10 MiB
// bounded (a client that takes nothing never lets the buffer grow far); what
// the server holds for them counts in the live account.
inline constexpr int kStreamSendBuffer = 128 * 1024;

// Sets kStreamSendBuffer on `socket`; a failure leaves the kernel's default.
inline void bound_stream_send_buffer(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::socket_base::send_buffer_size(kStreamSendBuffer), ignored);
}

// Drops what the kernel still queues for a stream's socket when it closes (a
// reset instead of a FIN after the queued bytes): a stream ended because its
// client stopped reading would otherwise leave that queue held until the
// client reads it or TCP gives up.
inline void drop_unsent_at_close(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
}

}  // namespace morva::server
