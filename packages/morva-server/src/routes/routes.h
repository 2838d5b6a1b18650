// One registration function per route group, each defined at the top of its
// own file under routes/. create_router calls them in route-table order.
#pragma once

#include "morva/server/router.h"

namespace morva::server {

void add_health_routes(Router& router);
void add_stream_routes(Router& router);
void add_ingest_routes(Router& router);

}  // namespace morva::server
