// Whether a client has left while its request waits (a batch's turn, parse
// room), told from its socket without reading what it sent: a pipelined
// request is no sign either way, a closed or reset end is.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/take_progress.h"

namespace morva::server {
namespace {

TEST(ClientPresence, AClosedOrResetPeerHasLeftOneThatSendsOrWaitsHasNot) {
  struct Case {
    const char* name;
    std::function<void(int peer, SocketTakeProbe& probe)> meanwhile;
    bool left;
  } const cases[] = {
      {"the peer waits", [](int, SocketTakeProbe&) {}, false},
      {"the peer pipelines its next request", [](int peer, SocketTakeProbe&) { ASSERT_EQ(::write(peer, "GET", 3), 3); },
       false},
      {"the peer closed its end", [](int peer, SocketTakeProbe&) { ::shutdown(peer, SHUT_WR); }, true},
      {"the connection is closed", [](int, SocketTakeProbe& probe) { probe.detach(); }, true},
  };
  for (const Case& c : cases) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    SocketTakeProbe probe(ends[0]);
    c.meanwhile(ends[1], probe);
    EXPECT_EQ(probe.peer_closed(), c.left) << c.name;
    // Looking reads nothing: what the peer sent is still there.
    char next = 0;
    if (!c.left) EXPECT_EQ(::recv(ends[0], &next, 1, MSG_DONTWAIT) > 0, std::string(c.name).find("pipelines") != std::string::npos) << c.name;
    ::close(ends[0]);
    ::close(ends[1]);
  }
}

}  // namespace
}  // namespace morva::server
