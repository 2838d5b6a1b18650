// The frames the WebSocket writes without Beast must be the bytes Beast
// writes for the same message: each size is sent through a real Beast server
// stream and read raw on the client side, then compared.
#include "http/ws_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace morva::server {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using Socket = asio::local::stream_protocol::socket;

TEST(WsFramesTest, MessagesOfEverySizeClassMatchBeastsFramesByteForByte) {
  // Length forms (7-bit, 16-bit) and the fragment boundary on either side.
  const std::vector<std::size_t> sizes = {0,    1,    125,  126,   127,   4095,  4096,
                                          4097, 8192, 8193, 65535, 65536, 200000};
  asio::io_context io;
  Socket server_socket(io), client_socket(io);
  asio::local::connect_pair(server_socket, client_socket);

  std::thread server([&] {
    websocket::stream<Socket> ws(std::move(server_socket));
    ws.accept();
    // Nothing is written before the client's handshake has read its answer,
    // so none of the frames can end up in the client's own read buffer.
    boost::beast::flat_buffer go;
    ws.read(go);
    ws.text(true);
    for (std::size_t size : sizes) {
      std::string text(size, 'a');
      for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
      ws.write(asio::buffer(text));
    }
  });

  websocket::stream<Socket> client(std::move(client_socket));
  client.handshake("localhost", "/ws");
  client.write(asio::buffer(std::string("go")));
  for (std::size_t size : sizes) {
    std::string text(size, 'a');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    const std::string expected = server_text_frames(text);
    std::string received(expected.size(), '\0');
    asio::read(client.next_layer(), asio::buffer(received));
    EXPECT_EQ(received, expected) << "message of " << size << " bytes";
  }
  server.join();
}

}  // namespace
}  // namespace morva::server
