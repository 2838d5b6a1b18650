// Answers over every session of the store (the session list, the analytics
// rows), written from a cursor over one of the store's orders
// (session/store.h): a reader holds its cursor and the frame being written,
// never a copy of the store, so however large the store and however many
// read it at once, however slowly their clients take, each reader costs
// that and needs no room in the answer budgets.
//
// The answer is written as the transport pulls, a frame of about
// kAnswerFrameBytes at a time: the sessions after the cursor are taken a few
// at a time under the map's mutex, which is let go before any of them is
// read, and each row is written under its session's read lock taken once:
// at once when it is free, else by a coroutine that waits for that one lock
// while the transport waits. Rows are read at instants apart: a session
// removed before its row is written is left out, one inserted after the
// answer began is out (an id deleted and created again meanwhile would
// otherwise come twice), and a session in the store all the while is
// written once, in its place; over a store that does not change,
// the answer is byte for byte the one built at once. A client that does not
// read holds its cursor and one frame, which counts in the live account as
// any stalled answer's.
//
// Threads: a body is pulled by its one connection; a row whose lock was busy
// is written from the executor it was asked on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "http/http_message.h"
#include "session/store.h"

namespace morva::server {

// How a whole-store answer is written around its rows.
struct StoreRowsText {
  std::string open;  // everything before the first row
  // Appends the row of `session` (under its read lock) to `out`, or nothing
  // and false when the session has no row in this answer.
  std::function<bool(std::string& out, const StoredSession& handle, const Session& session)> row;
  // Appends everything after the last row, given how many were written.
  std::function<void(std::string& out, std::uint64_t rows)> close;
};

// The body writing one row per session of `store` in `order`, rows separated
// by commas; a row whose lock is busy is waited for on `executor`.
std::shared_ptr<StreamBody> store_rows_body(SessionStore store, StoreOrder order, StoreRowsText text,
                                            boost::asio::any_io_executor executor);

}  // namespace morva::server
