// Runs a loop on the calling thread until it runs out of work or is stopped.
// A handler that throws must not end the thread (std::thread would terminate
// the process): its failure is logged under `failure` and the loop goes on.
#pragma once

#include <string_view>

#include <boost/asio/io_context.hpp>

namespace morva::server {

void run_loop(boost::asio::io_context& loop, std::string_view failure);

}  // namespace morva::server
