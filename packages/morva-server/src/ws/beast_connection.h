// The Beast side of the WebSocket: the handshake, framing, control frames and
// closing handshake around `handle_socket`.
#pragma once

#include <memory>

#include "http/http_message.h"
#include "session/store.h"

namespace morva::server {

// The upgrade that an accepted /ws request answers with.
std::shared_ptr<ConnectionUpgrade> make_websocket_upgrade(SessionStore store, HttpHeaders request_headers);

}  // namespace morva::server
