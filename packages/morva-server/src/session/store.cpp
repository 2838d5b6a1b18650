#include "session/store.h"

#include <string>
#include <utility>

namespace morva::server {

boost::asio::awaitable<WriteGuard<Session>> StoredSession::write() {
  auto guard = co_await session_.write();
  changes_.fetch_add(1, std::memory_order_relaxed);
  co_return guard;
}

SessionHandle SessionStore::make_locked(Session session) const {
  return std::make_shared<StoredSession>(std::move(session), ++shared_->next_serial);
}

SessionHandle SessionStore::find(const std::string& id) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->map.find(id);
  return it == shared_->map.end() ? nullptr : it->second;
}

std::pair<SessionHandle, bool> SessionStore::find_or_insert(const std::string& id,
                                                            const std::function<Session()>& make) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->map.find(id);
  if (it != shared_->map.end()) return {it->second, false};
  SessionHandle made = make_locked(make());
  shared_->map.emplace(id, made);
  return {std::move(made), true};
}

void SessionStore::put(Session session) const {
  SessionHandle old;  // released after the mutex
  std::lock_guard lock(shared_->mutex);
  SessionHandle made = make_locked(std::move(session));
  auto [it, inserted] = shared_->map.try_emplace(made->id(), made);
  if (!inserted) {
    // Erased and inserted anew, as a map of values would: the walk order
    // stays the one a replacement has always given.
    old = std::move(it->second);
    old->removed_.store(true, std::memory_order_release);
    shared_->map.erase(it);
    shared_->map.emplace(made->id(), std::move(made));
  }
}

SessionHandle SessionStore::remove(const std::string& id) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->map.find(id);
  if (it == shared_->map.end()) return nullptr;
  SessionHandle removed = std::move(it->second);
  shared_->map.erase(it);
  removed->removed_.store(true, std::memory_order_release);
  return removed;
}

std::vector<SessionHandle> SessionStore::list() const {
  std::lock_guard lock(shared_->mutex);
  std::vector<SessionHandle> out;
  out.reserve(shared_->map.size());
  for (const auto& [id, session] : shared_->map) out.push_back(session);
  return out;
}

std::size_t SessionStore::size() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->map.size();
}

boost::asio::awaitable<void> SessionStore::read_each(SessionVisit visit) const {
  for (const SessionHandle& listed : list()) {
    auto session = co_await listed->read();
    if (!listed->removed()) visit(listed->id(), *session);
  }
}

// -- One live session in one call --------------------------------------------

namespace {

// `kLock` is StoredSession::read or ::write: the one rule of a live session
// holds for both kinds of lock.
template <auto kLock, class Call>
boost::asio::awaitable<bool> call_live(SessionStore store, std::string id, Call call) {
  const SessionHandle found = store.find(id);
  if (!found) co_return false;
  auto session = co_await ((*found).*kLock)();
  if (found->removed()) co_return false;
  call(*session);
  co_return true;
}

}  // namespace

boost::asio::awaitable<bool> SessionStore::read_live(std::string id, SessionReader read) const {
  return call_live<&StoredSession::read>(*this, std::move(id), std::move(read));
}

boost::asio::awaitable<bool> SessionStore::write_live(std::string id, SessionChange change) const {
  return call_live<&StoredSession::write>(*this, std::move(id), std::move(change));
}

// -----------------------------------------------------------------------------

void SessionStore::put(SessionMap& map, Session session) {
  auto it = map.find(session.id);
  if (it != map.end()) {
    // Releasing the old record drops its only event sender, so its streams
    // see the channel closed.
    map.erase(it);
  }
  std::string key = session.id;
  map.emplace(std::move(key), std::move(session));
}

}  // namespace morva::server
