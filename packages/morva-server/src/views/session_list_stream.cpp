#include "views/session_list_stream.h"

#include <string>
#include <utility>


#include "session/store_listing.h"
#include "views/sessions.h"

namespace morva::server {

boost::asio::awaitable<HttpResponse> session_list_response(SessionStore store, std::shared_ptr<AnswerBudget> server) {
  StoreRowsText text{
      .open = "{\"sessions\":[",
      .row =
          [](std::string& out, const StoredSession& handle, const Session& session) {
            append_session_row(out, handle.id(), session);
            return true;
          },
      .close = [](std::string& out, std::uint64_t rows) { out += "],\"total\":" + std::to_string(rows) + '}'; },
  };
  std::shared_ptr<StreamBody> body =
      co_await store_rows_body(std::move(store), ListingOrder::NewestFirst, std::move(server), std::move(text));
  if (!body) co_return listing_refused_response();
  HttpResponse response;
  response.headers.add("content-type", "application/json");
  response.stream = std::move(body);
  co_return response;
}

}  // namespace morva::server
