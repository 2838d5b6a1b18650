#include "session/store_listing.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/answer_body.h"
#include "http/answer_room_wait.h"
#include "morva/model/timestamp.h"

namespace morva::server {

namespace {

namespace asio = boost::asio;

// One session's place newest first: the first bytes of its creation text as
// big-endian words, which compared as numbers order as the texts do (a text
// that ends first is padded with zero bytes, which no text holds, so a proper
// prefix comes out smaller, as it should). A creation text is 32 bytes or
// fewer but in far years, so the whole texts rarely settle a comparison.
struct NewestFirstKey {
  std::array<std::uint64_t, 4> head{};
  std::string_view text;
  std::uint32_t index = 0;  // in the map's order: ties keep it

  friend bool operator<(const NewestFirstKey& a, const NewestFirstKey& b) {
    if (a.head != b.head) return a.head > b.head;
    if (a.text != b.text) return a.text > b.text;
    return a.index < b.index;
  }
};

std::vector<std::weak_ptr<StoredSession>> in_map_order(const std::vector<SessionHandle>& listed) {
  return {listed.begin(), listed.end()};
}

std::vector<std::weak_ptr<StoredSession>> newest_first(const std::vector<SessionHandle>& listed) {
  // All creation texts back to back: one allocation, not one per session.
  std::string texts;
  std::vector<std::size_t> ends;
  ends.reserve(listed.size());
  for (const SessionHandle& handle : listed) {
    append_rfc3339(texts, handle->created_at(), OffsetStyle::PlusZero);
    ends.push_back(texts.size());
  }
  std::vector<NewestFirstKey> keys(listed.size());
  std::size_t begin = 0;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    NewestFirstKey& key = keys[i];
    key.text = std::string_view(texts).substr(begin, ends[i] - begin);
    key.index = static_cast<std::uint32_t>(i);
    unsigned char bytes[sizeof key.head] = {};
    std::memcpy(bytes, key.text.data(), std::min(sizeof bytes, key.text.size()));
    for (std::size_t w = 0; w < key.head.size(); ++w) {
      for (std::size_t b = 0; b < sizeof key.head[w]; ++b) key.head[w] = key.head[w] << 8 | bytes[w * 8 + b];
    }
    begin = ends[i];
  }
  std::sort(keys.begin(), keys.end());
  std::vector<std::weak_ptr<StoredSession>> out;
  out.reserve(keys.size());
  for (const NewestFirstKey& key : keys) out.emplace_back(listed[key.index]);
  return out;
}

// Calls `end` once, however many call the result: the live account and a
// budget making room may both end one stalled answer.
std::function<void()> called_once(std::function<void()> end) {
  struct Once {
    explicit Once(std::function<void()> end) : end(std::move(end)) {}
    std::atomic<bool> called{false};
    const std::function<void()> end;
  };
  auto once = std::make_shared<Once>(std::move(end));
  return [once] {
    if (!once->called.exchange(true, std::memory_order_acq_rel) && once->end) once->end();
  };
}

class StoreRowsBody final : public StreamBody, public std::enable_shared_from_this<StoreRowsBody> {
 public:
  StoreRowsBody(StoreRowsText text, asio::any_io_executor executor)
      : text_(std::move(text)), executor_(std::move(executor)) {}

  // This reader as a holder of the listing it reads.
  AnswerHolder holder() {
    return AnswerHolder{progress(), [weak = weak_from_this()] {
                          if (auto self = weak.lock()) self->give_way();
                        }};
  }

  // Starts on `listing`, which it holds by `holding`, unless it was ended
  // meanwhile.
  void read(std::shared_ptr<const SessionListing> listing, AnswerHolding holding) {
    std::lock_guard lock(mutex_);
    if (cut_) return;  // both let go after the mutex
    listing_ = std::move(listing);
    holding_ = std::move(holding);
  }

  BodyPoll poll(Clock::time_point) override {
    SessionHandle busy;
    BodyPoll out = BodyPoll::pending(std::nullopt);
    {
      std::lock_guard lock(mutex_);
      if (cut_) return BodyPoll::abort();
      if (ended_ && frame_.empty()) return BodyPoll::end();
      if (!waiting_) busy = fill();
      // A frame goes out full, or with what there is while a row waits (the
      // client has it meanwhile), or last.
      if (frame_.size() >= kAnswerFrameBytes || (!frame_.empty() && (busy || ended_))) {
        out = BodyPoll::make_frame(StreamFrame{{}, std::make_shared<const std::string>(std::exchange(frame_, {})), {}});
      }
      if (busy) waiting_ = true;
    }
    // Outside the mutex: the coroutine may run at once on this thread.
    if (busy) {
      asio::co_spawn(executor_, wait_for_row(weak_from_this(), std::move(busy)), [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
      });
    }
    return out;
  }

  void set_waker(std::shared_ptr<Waker> waker) override {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
  }

  std::shared_ptr<void> stalled(std::span<const SharedText> held, std::size_t copied,
                                std::function<void()> end) override {
    end = called_once(std::move(end));
    std::uint64_t stall = 0;
    bool cut = false;
    {
      std::lock_guard lock(mutex_);
      cut = cut_;
      stall = ++stalls_;
      if (!cut) stall_end_ = end;
    }
    // Ended for room before its transport began to wait: it would never
    // pull again to learn it.
    if (cut) end();
    // Judged by its own client's progress, as every answer's stall is.
    return std::make_shared<Stall>(hold_stalled_answer(account_stall_, held, copied, std::move(end), progress()),
                                   weak_from_this(), stall);
  }

  bool finite() const override { return true; }

 private:
  // While the transport waits for its client to take a frame, the way to end
  // the answer where it waits; forgotten once the write is done, so that an
  // end never reaches an answer the connection writes after this one.
  class Stall {
   public:
    Stall(std::shared_ptr<void> counted, std::weak_ptr<StoreRowsBody> body, std::uint64_t stall)
        : counted_(std::move(counted)), body_(std::move(body)), stall_(stall) {}
    Stall(const Stall&) = delete;
    Stall& operator=(const Stall&) = delete;
    ~Stall() {
      if (auto body = body_.lock()) body->unstalled(stall_);
    }

   private:
    const std::shared_ptr<void> counted_;  // in the live account (hold_stalled_answer)
    const std::weak_ptr<StoreRowsBody> body_;
    const std::uint64_t stall_;
  };

  // Registered in the live account once, at the first stall (strand only).
  std::shared_ptr<AnswerStall> account_stall_;

  void unstalled(std::uint64_t stall) {
    std::function<void()> end;  // let go after the mutex
    std::lock_guard lock(mutex_);
    if (stall == stalls_) end = std::exchange(stall_end_, {});
  }

  // Ended for room: lets go of the listing at once, and ends its answer
  // where it waits (a write its client does not take) or at the next pull.
  void give_way() {
    std::function<void()> end;
    std::shared_ptr<Waker> waker;
    std::shared_ptr<const SessionListing> listing;  // let go after the mutex
    AnswerHolding holding;
    {
      std::lock_guard lock(mutex_);
      if (cut_) return;
      cut_ = true;
      end = std::exchange(stall_end_, {});
      waker = waker_;
      listing = std::move(listing_);
      holding = std::move(holding_);
      frame_ = std::string();
    }
    if (end) end();
    if (waker) waker->wake();
  }

  // Under mutex_: writes rows until the frame is full or the answer ends;
  // returns the session whose lock is busy, whose row comes next.
  SessionHandle fill() {
    if (ended_) return nullptr;
    const auto& sessions = listing_->sessions();
    if (!opened_) {
      frame_.reserve(kAnswerFrameBytes + kAnswerFrameBytes / 4);
      frame_ += text_.open;
      opened_ = true;
    }
    while (frame_.size() < kAnswerFrameBytes && next_ < sessions.size()) {
      SessionHandle handle = sessions[next_].lock();
      if (!handle || handle->removed()) {
        ++next_;
        continue;
      }
      auto session = handle->try_read();
      if (!session) return handle;
      ++next_;
      write_row(*handle, **session);
    }
    if (next_ == sessions.size() && !ended_) {
      text_.close(frame_, rows_);
      ended_ = true;
      // Every row is written: the listing is needed no more.
      listing_.reset();
      holding_ = AnswerHolding();
    }
    return nullptr;
  }

  // Under mutex_ and the session's read lock.
  void write_row(const StoredSession& handle, const Session& session) {
    if (handle.removed()) return;
    const std::size_t before = frame_.size();
    if (rows_ > 0) frame_ += ',';
    if (text_.row(frame_, handle, session)) {
      ++rows_;
    } else {
      frame_.resize(before);
    }
  }

  // The row of a session whose lock was busy, written once it comes; the
  // body is not held while the lock is awaited, so a body its transport
  // dropped ends this at once after.
  static asio::awaitable<void> wait_for_row(std::weak_ptr<StoreRowsBody> weak, SessionHandle handle) {
    auto session = co_await handle->read();
    auto self = weak.lock();
    if (!self) co_return;
    std::shared_ptr<Waker> waker;
    {
      std::lock_guard lock(self->mutex_);
      if (self->cut_) co_return;
      ++self->next_;
      self->write_row(*handle, *session);
      self->waiting_ = false;
      waker = self->waker_;
    }
    if (waker) waker->wake();
  }

  const StoreRowsText text_;
  const asio::any_io_executor executor_;

  std::mutex mutex_;  // guards what follows, shared by the transport, a waiting row and a budget ending it
  std::shared_ptr<const SessionListing> listing_;  // null once written, or ended
  AnswerHolding holding_;                          // this reader's place among the listing's holders
  std::string frame_;
  std::size_t next_ = 0;
  std::uint64_t rows_ = 0;
  bool opened_ = false;
  bool ended_ = false;
  bool waiting_ = false;  // a coroutine waits for the lock of the next row
  bool cut_ = false;      // ended for room: the answer cannot be completed
  std::shared_ptr<Waker> waker_;
  std::uint64_t stalls_ = 0;          // stalls so far; the last one's end follows
  std::function<void()> stall_end_;  // while stalled
};

}  // namespace

std::size_t listing_bytes(std::size_t sessions) {
  // The listing, its vector and the shared owner's block beside them.
  constexpr std::size_t kListingOverhead = 128;
  return kListingOverhead + sessions * kListedSessionBytes;
}

std::shared_ptr<const SessionListing> store_listing(const SessionStore& store, ListingOrder order,
                                                    const std::shared_ptr<AnswerBudget>& server) {
  if (auto kept = store.kept_listing(order)) {
    if (!kept->gave_way()) return kept;
    // Its readers were ended for room, and it is counted no more.
    store.drop_kept_listings();
  }
  // Admitted before anything is listed, so a reader refused costs nothing;
  // the store may change meanwhile, and the lease then follows what was listed.
  const std::size_t bytes = listing_bytes(store.size());
  AnswerLease lease;
  if (server && bytes > kSmallAnswerBytes) {
    bool taken = server->try_take(bytes);
    if (!taken) {
      // What the store keeps for later readers gives way first: the listing
      // of the other order, held by no reader, is no other client's answer.
      store.drop_kept_listings();
      taken = server->try_take(bytes);
    }
    // Then the answers whose clients have taken nothing for longest; made
    // whatever its size when that leaves the server idle, or a store larger
    // than the budget could never be listed.
    if (!taken) taken = server->take_making_room(bytes);
    if (!taken) return nullptr;
    lease = AnswerLease(nullptr, server, bytes);
  }
  std::uint64_t generation = 0;
  const std::vector<SessionHandle> listed = store.list(generation);
  if (const std::size_t listed_bytes = listing_bytes(listed.size()); lease.bytes() > 0 && listed_bytes != bytes) {
    server->take(listed_bytes);
    lease = AnswerLease(nullptr, server, listed_bytes);
  }
  auto listing = std::make_shared<const SessionListing>(
      order == ListingOrder::Map ? in_map_order(listed) : newest_first(listed), std::move(lease));
  store.keep_listing(order, generation, listing);
  return listing;
}

HttpResponse listing_refused_response() {
  return error_response(503,
                        "answers other clients have not read yet hold the memory this listing needs; "
                        "retry once they are read");
}

asio::awaitable<std::shared_ptr<StreamBody>> store_rows_body(SessionStore store, ListingOrder order,
                                                             std::shared_ptr<AnswerBudget> server, StoreRowsText text) {
  auto body = std::make_shared<StoreRowsBody>(std::move(text), co_await asio::this_coro::executor);
  // A kept listing may give way between its look-up and this reader's hold;
  // one made at the next look has no holder that takes nothing, so it holds.
  constexpr int kMissedHolds = 3;
  int missed_holds = 0;
  // Others wait beside this one, and the room one wait brings may go to
  // another of them; this one then waits for the next, if it comes in time.
  std::optional<AnswerRoomWait> wait;
  for (;;) {
    if (std::shared_ptr<const SessionListing> listing = store_listing(store, order, server)) {
      if (std::optional<AnswerHolding> holding = listing->hold(body->holder())) {
        // Kept by the store for later readers as one that takes nothing,
        // behind since ever: no reader's answer, so the first to give way.
        listing->kept_by(AnswerHolder{std::make_shared<TakeProgress>(TakeProgress::Clock::time_point{}),
                                      store.listing_release(order)});
        body->read(std::move(listing), std::move(*holding));
        co_return body;
      }
      if (++missed_holds == kMissedHolds) co_return nullptr;
      continue;
    }
    if (!server) co_return nullptr;
    if (!wait) wait.emplace(server);
    if (!co_await wait->next(listing_bytes(store.size()))) co_return nullptr;
  }
}

}  // namespace morva::server
