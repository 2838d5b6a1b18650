/*
 * Reaches each context's single WakeGate service, either to hand out its shared open flag or to
 * close it.
 */
#include "base/channels/wake_gate.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace morva::server {

WakeGate::Open wake_gate_of(const boost::asio::any_io_executor& executor) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  // use_service creates the gate on its first request, so every waker on this context shares one
  // flag.
  return boost::asio::use_service<WakeGate>(context).open();
}

void close_wakes(boost::asio::execution_context& context) { boost::asio::use_service<WakeGate>(context).close(); }

}  // namespace morva::server
