// What the network fuzz drivers share: a server on a loopback port over a
// fresh home folder, and client sockets to it with bounded reads and writes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "routes/app_state.h"
#include "http/http_server.h"

namespace morva::fuzz {

// Serves on two threads for the life of the process (never destroyed: the
// drivers end by exit or abort). HOME is `<temp>/<home_name>-<pid>` and
// USERPROFILE is removed before `make_router` runs; `extra_hosts` are
// allowed beside the server's own authority.
class LoopbackServer {
 public:
  template <class MakeRouter>
  LoopbackServer(std::string_view home_name, MakeRouter make_router, std::string_view extra_hosts = {}) {
    home = std::filesystem::temp_directory_path() / (std::string(home_name) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("USERPROFILE");
    auto bound = server::bind_loopback(io.get_executor(), 0);
    if (!bound.listener) std::abort();
    port = bound.listener->local_endpoint().port();
    auto service = std::make_shared<const server::HttpService>(make_router(),
                                                                server::OriginPolicy::for_port(port, extra_hosts));
    http = std::make_unique<server::HttpServer>(std::move(*bound.listener), std::move(service));
    done = boost::asio::co_spawn(io, http->run(), boost::asio::use_future);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }

  boost::asio::io_context io;
  std::filesystem::path home;
  std::uint16_t port = 0;
  std::unique_ptr<server::HttpServer> http;
  std::future<void> done;
  std::vector<std::thread> threads;
};

// A connected socket to 127.0.0.1:port whose reads and writes time out after
// 5 s (the server closes well within that after the client's end of input);
// -1 when the connection fails.
inline int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace morva::fuzz
