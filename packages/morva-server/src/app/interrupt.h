// Ctrl+C for the supervision server. While an InterruptCatcher lives, SIGINT
// (and SIGTERM and SIGHUP) no longer reaches the handler the process had before (in the Python module,
// the interpreter's: it cannot run while `serve` holds the interpreter lock);
// it wakes `wait` instead. The catcher's end puts the previous disposition
// back, so Ctrl+C reaches the host program again once the server has gone.
//
// The signal handler only writes one byte to a pipe made once per process
// (and kept open, so a handler running late on another thread never writes to
// a reused descriptor); everything else happens on the runtime.
//
// Threads: make and destroy a catcher on one thread; `wait` runs on any
// executor. At most one catcher should live at a time: a second one would
// share the first one's wake-ups.
#pragma once

#include <signal.h>

#include <array>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace morva::server {

// Ctrl+C, and the two ways a service manager or a closing terminal asks a
// program to end: each saves what the server holds before it goes, where the
// default disposition would end the process with up to 30 s of events unsaved.
inline constexpr std::array<int, 3> kStopSignals{SIGINT, SIGTERM, SIGHUP};

class InterruptCatcher {
 public:
  // Installs the SIGINT handler, remembering the previous disposition. Throws
  // std::system_error when the pipe or the handler cannot be set up.
  static std::unique_ptr<InterruptCatcher> install();

  ~InterruptCatcher();
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;

  // Completes at the first SIGINT since `install` (one that came before this
  // call included). Completes at once when the wait cannot be set up.
  boost::asio::awaitable<void> wait() const;
  // True once a SIGINT came since `install`, without waiting and without
  // taking it: `wait` still completes for it. For work that cannot wait,
  // such as loading files, to ask between steps.
  bool interrupted() const;

 private:
  InterruptCatcher() = default;
  std::array<struct sigaction, kStopSignals.size()> previous_{};
};

}  // namespace morva::server
