#include "morva/server/hooks.h"

namespace morva::server {

// The hook installer (scripts, port file and agent settings) has not been
// written yet; start-up already calls it at its place, between the bind and
// the banner, so it only has to fill this body.
void install_agent_hooks(std::uint16_t /*port*/) {}

}  // namespace morva::server
