/*
 * Keeps one listener per thread in a thread-local slot; the getter returns a reference to it and
 * the setter replaces it by move.
 */
#include "base/wait_listener.h"

#include <utility>

namespace morva::server {

namespace {
thread_local std::shared_ptr<WaitListener> current;
}  // namespace

const std::shared_ptr<WaitListener>& current_wait_listener() { return current; }

void set_current_wait_listener(std::shared_ptr<WaitListener> listener) { current = std::move(listener); }

}  // namespace morva::server
