/*
 * Runs the loop again after each exception a handler lets escape, logging it, until run() returns
 * normally.
 */
#include "base/run_loop.h"

#include <exception>

#include "morva/server/logging.h"

namespace morva::server {

void run_loop(boost::asio::io_context& loop, std::string_view failure) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (...) {
      log_failure(std::current_exception(), kServerLogTarget, failure);
    }
  }
}

}  // namespace morva::server
