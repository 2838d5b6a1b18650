// The frames the WebSocket writes without Beast must be the bytes Beast
// writes for the same message: each size is sent through a real Beast server
// stream and read raw on the client side, then compared.
#include "http/ws_frames.h"

#include "ws_client_frames.h"

#include <gtest/gtest.h>

#include <memory>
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

// The form written from a shared text (one event's, sent to every
// subscriber): the same bytes, and a large text's payload is the text itself,
// not a copy per connection.
TEST(WsFramesTest, TheSharedFormIsTheSameBytesAndALargeTextIsNotCopied) {
  for (std::size_t size : {0, 1, 4096, 4097, 16383, 16384, 200000}) {
    std::string made(size, 'a');
    for (std::size_t i = 0; i < size; ++i) made[i] = static_cast<char>('a' + i % 26);
    const auto text = std::make_shared<const std::string>(made);
    const OutgoingBytes frames = server_text_frames(text);
    std::string bytes;
    std::size_t from_text = 0;
    for (const asio::const_buffer& buffer : frames.buffers()) {
      const char* data = static_cast<const char*>(buffer.data());
      bytes.append(data, buffer.size());
      if (data >= text->data() && data < text->data() + text->size()) from_text += buffer.size();
    }
    EXPECT_EQ(bytes, server_text_frames(made)) << size;
    EXPECT_EQ(frames.size(), bytes.size()) << size;
    EXPECT_EQ(from_text, size >= kSharedTextMin ? size : 0) << size;
  }
}

TEST(WsMessageWatchTest, TellsWhatIsUnfinishedWhateverReadsCarryTheBytes) {
  using testing::ws_client_frame;
  constexpr int kText = 0x1, kContinuation = 0x0, kPing = 0x9;
  const std::string whole = ws_client_frame(kText, true, "abc");
  const std::string long16 = ws_client_frame(kText, true, std::string(300, 'x'));
  const std::string long64 = ws_client_frame(kText, true, std::string(70'000, 'x'));
  struct Read {
    std::string bytes;
    bool unfinished;      // after it
    std::uint64_t begun;  // after it
  };
  struct Case {
    std::string name;
    std::vector<Read> reads;
  };
  const std::vector<Case> cases = {
      {"a whole frame", {{whole, false, 1}}},
      {"a frame in three reads", {{whole.substr(0, 1), true, 1}, {whole.substr(1, 6), true, 1}, {whole.substr(7), false, 1}}},
      {"a whole message and the start of the next", {{whole + whole.substr(0, 3), true, 2}, {whole.substr(3), false, 2}}},
      {"two whole messages", {{whole + whole, false, 2}}},
      {"a message over frames with a ping between",
       {{ws_client_frame(kText, false, "a"), true, 1},
        {ws_client_frame(kPing, true, ""), true, 1},
        {ws_client_frame(kContinuation, true, "b"), false, 1}}},
      {"a ping between messages", {{whole, false, 1}, {ws_client_frame(kPing, true, "p"), false, 2}}},
      {"16-bit length, split in its length", {{long16.substr(0, 3), true, 1}, {long16.substr(3), false, 1}}},
      {"64-bit length", {{long64.substr(0, 14), true, 1}, {long64.substr(14, 69'999), true, 1}, {long64.substr(14 + 69'999), false, 1}}},
      {"an unmasked empty frame", {{std::string("\x81\x00", 2), false, 1}}},
  };
  for (const Case& c : cases) {
    WsMessageWatch watch;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      watch.feed(c.reads[i].bytes);
      EXPECT_EQ(watch.unfinished(), c.reads[i].unfinished) << c.name << ", read " << i;
      EXPECT_EQ(watch.begun(), c.reads[i].begun) << c.name << ", read " << i;
    }
  }
}

}  // namespace
}  // namespace morva::server
