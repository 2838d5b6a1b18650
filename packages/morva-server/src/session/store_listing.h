// Answers over every session of the store (the session list, the analytics
// rows), written from one listing of the store's sessions that every reader
// of an unchanged store shares.
//
// A listing is a pointer per session that does not keep it alive, in the
// map's order or newest first. The store keeps the one of each order made
// for its current sessions until it next changes (SessionStore::keep_listing),
// so readers back to back, or a thousand at once, hold one listing, made
// without taking any session's lock (the order reads only the creation time,
// fixed once a session exists). While it lives it is counted against the
// server's answer budget (http/answer_budget.h), held by the readers that
// read it: a reader that needs a new one and finds no room makes it as any
// answer does, by ending the holders that have taken nothing for longest (a
// listing whose readers all take nothing among them: they are cut and let
// it go at once), waits for readers that just began to show whether they
// take or for those that take to be done (store_rows_body), and is refused,
// holding nothing, only when every holder of the room it needs kept taking
// all that while. A listing alone on an idle server
// is always made.
//
// The answer is then written as the transport pulls, a frame of about
// kAnswerFrameBytes at a time, each row under its session's read lock taken
// once: at once when it is free, else by a coroutine that waits for that one
// lock while the transport waits. A session removed before its row is
// written is left out. A client that does not read holds the listing and
// one frame, which counts in the live account as any stalled answer, until a
// listing or an answer needs the room.
//
// Threads: a listing never changes once made and is read from any thread;
// a body is pulled by its one connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/answer_budget.h"
#include "http/http_message.h"
#include "session/store.h"

namespace morva::server {

// What a listing holds per session: its weak pointer, and the control block
// that pointer keeps alive once the session is gone (handles are made with a
// control block of their own, so a removed session's record is freed).
inline constexpr std::size_t kListedSessionBytes = sizeof(std::weak_ptr<StoredSession>) + 32;

class SessionListing {
 public:
  SessionListing(std::vector<std::weak_ptr<StoredSession>> sessions, AnswerLease lease)
      : sessions_(std::move(sessions)), lease_(std::move(lease)) {}

  const std::vector<std::weak_ptr<StoredSession>>& sessions() const { return sessions_; }
  // What it holds in the server's answer budget (0 for one that fits below
  // kSmallAnswerBytes, made without a budget, or that gave way).
  std::size_t counted_bytes() const { return lease_.bytes(); }
  // A reader holds it while it reads; nullopt once it gave way (its readers
  // were ended for room, and it is counted no more: no reader may start on it).
  std::optional<AnswerHolding> hold(AnswerHolder reader) const { return lease_.hold(std::move(reader)); }
  bool gave_way() const { return lease_.gave_way(); }
  // The store's own hold, for later readers, once a reader holds it (the
  // first call only): being made, held by no one, it cannot be ended before
  // its maker holds it; held by the store alone, it is the first to give way.
  void kept_by(AnswerHolder store) const {
    std::call_once(kept_once_, [&] { kept_ = lease_.hold(std::move(store)); });
  }

 private:
  const std::vector<std::weak_ptr<StoredSession>> sessions_;
  AnswerLease lease_;
  mutable std::once_flag kept_once_;
  mutable std::optional<AnswerHolding> kept_;  // withdrawn before the lease goes
};

// The bytes a listing of `sessions` sessions counts.
std::size_t listing_bytes(std::size_t sessions);

// The store's listing in `order`: the one kept for its current sessions
// (unless it gave way), or one made now, counted against `server` (null:
// against nothing) and kept until the store changes. Null when it does not
// fit beside what others hold in `server` and they cannot be made to give
// way (the store's own kept listings go first, then the holders that have
// taken nothing for longest); never when `server` holds nothing else. Newest first orders by the
// creation time's text ("+00:00") in descending byte order, ties in the
// map's order, as the session list's rows are ordered.
std::shared_ptr<const SessionListing> store_listing(const SessionStore& store, ListingOrder order,
                                                    const std::shared_ptr<AnswerBudget>& server);

// The answer a reader refused a listing gets: others hold the room it needs.
HttpResponse listing_refused_response();

// How a whole-store answer is written around its rows.
struct StoreRowsText {
  std::string open;  // everything before the first row
  // Appends the row of `session` (under its read lock) to `out`, or nothing
  // and false when the session has no row in this answer.
  std::function<bool(std::string& out, const StoredSession& handle, const Session& session)> row;
  // Appends everything after the last row, given how many were written.
  std::function<void(std::string& out, std::uint64_t rows)> close;
};

// The body writing one row per session of the store's listing in `order`
// (store_listing) still in the store, in its order, rows separated by commas;
// a row whose lock is busy is waited for on the caller's executor. The body
// holds the listing as a reader, judged by its own progress: ended for room,
// it lets the listing go at once and its answer ends cut. When no listing
// can be had now, it waits, holding nothing, for kTakingGrace at most
// (http/answer_room_wait.h): for the readers that hold the room to show that
// they take nothing (readers that just began count as taking, whether they
// read or not), or for those that take to be done. So a client that reads is
// not refused for readers that take nothing, nor for a moment's overlap with
// readers that take. Null when no listing can be had
// (listing_refused_response).
boost::asio::awaitable<std::shared_ptr<StreamBody>> store_rows_body(SessionStore store, ListingOrder order,
                                                                    std::shared_ptr<AnswerBudget> server,
                                                                    StoreRowsText text);

}  // namespace morva::server
