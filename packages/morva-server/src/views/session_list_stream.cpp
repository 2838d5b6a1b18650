/*
 * Serves the session list as a streamed body: an opening, then one compact row per session from
 * the store's newest-first cursor, then a closing with the row count.
 */
#include "views/session_list_stream.h"

#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "session/store_listing.h"
#include "views/sessions.h"

namespace morva::server {

boost::asio::awaitable<HttpResponse> session_list_response(SessionStore store) {
  StoreRowsText text{
      .open = "{\"sessions\":[",
      .row =
          [](std::string& out, const StoredSession& handle, const Session& session) {
            append_session_row(out, handle.id(), session);
            return true;
          },
      .close = [](std::string& out, std::uint64_t rows) { out += "],\"total\":" + std::to_string(rows) + '}'; },
  };
  HttpResponse response;
  response.headers.add("content-type", "application/json");
  response.stream = store_rows_body(std::move(store), StoreOrder::NewestFirst, std::move(text),
                                    co_await boost::asio::this_coro::executor);
  co_return response;
}

}  // namespace morva::server
