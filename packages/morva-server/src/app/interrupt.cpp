#include "app/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morva::server {
namespace {

namespace asio = boost::asio;

// The wake-up pipe: [0] read end, [1] write end; both non-blocking, so a full
// pipe drops a byte instead of blocking the handler.
int g_pipe[2] = {-1, -1};
std::atomic<int> g_write_end{-1};

extern "C" void on_interrupt(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(g_write_end.load(std::memory_order_relaxed), &byte, 1);
  errno = saved;
}

void make_pipe_once() {
  static std::once_flag once;
  static int failure = 0;
  std::call_once(once, [] {
    if (::pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
      failure = errno;
      return;
    }
    g_write_end.store(g_pipe[1]);
  });
  if (failure != 0) throw std::system_error(failure, std::generic_category(), "interrupt pipe");
}

// Wake-ups of an earlier catcher that nobody read: they must not end the
// next server at once.
void drain_pipe() {
  char bytes[64];
  while (::read(g_pipe[0], bytes, sizeof bytes) > 0) {
  }
}

}  // namespace

std::unique_ptr<InterruptCatcher> InterruptCatcher::install() {
  static_assert(std::size(kStopSignals) == std::tuple_size_v<decltype(previous_)>);
  make_pipe_once();
  std::unique_ptr<InterruptCatcher> catcher(new InterruptCatcher());
  drain_pipe();
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // Blocking calls on other threads go on after the handler has run.
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    if (::sigaction(kStopSignals[i], &action, &catcher->previous_[i]) != 0) {
      const int error = errno;
      while (i-- > 0) ::sigaction(kStopSignals[i], &catcher->previous_[i], nullptr);
      throw std::system_error(error, std::generic_category(), "sigaction");
    }
  }
  return catcher;
}

InterruptCatcher::~InterruptCatcher() {
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &previous_[i], nullptr);
}

asio::awaitable<void> InterruptCatcher::wait() const {
  // The descriptor object closes what it holds, so it gets a duplicate: the
  // pipe itself stays open for the life of the process.
  const int duplicate = ::fcntl(g_pipe[0], F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) co_return;
  asio::posix::stream_descriptor readable(co_await asio::this_coro::executor, duplicate);
  for (;;) {
    char byte = 0;
    const ssize_t got = ::read(g_pipe[0], &byte, 1);
    if (got >= 0) co_return;  // a wake-up (0, the end of the pipe, cannot happen)
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
    auto [error] = co_await readable.async_wait(asio::posix::descriptor_base::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
  }
}

bool InterruptCatcher::interrupted() const {
  pollfd readable{g_pipe[0], POLLIN, 0};
  return ::poll(&readable, 1, 0) > 0 && (readable.revents & POLLIN) != 0;
}

}  // namespace morva::server
