#include "session/store.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace morva::server {

boost::asio::awaitable<WriteGuard<Session>> StoredSession::write() {
  auto guard = co_await session_.write();
  changes_.fetch_add(1, std::memory_order_relaxed);
  co_return guard;
}

SessionsView::SessionsView(const SessionMap& map) {
  entries_.reserve(map.size());
  for (const auto& [id, session] : map) entries_.emplace_back(&id, &session);
}

SessionsView::~SessionsView() {
  entries_.clear();
  guards_.clear();
}

const Session* SessionsView::find(const std::string& id) const {
  for (const auto& [key, session] : entries_) {
    if (*key == id) return session;
  }
  return nullptr;
}

const Session& SessionsView::at(const std::string& id) const {
  const Session* found = find(id);
  if (!found) throw std::out_of_range("no session " + id);
  return *found;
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

std::vector<std::size_t> SessionStore::lock_order(const std::vector<SessionHandle>& listed) {
  std::vector<std::size_t> order(listed.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const StoredSession& x = *listed[a];
    const StoredSession& y = *listed[b];
    if (x.id() != y.id()) return x.id() < y.id();
    return std::less<const StoredSession*>()(&x, &y);
  });
  return order;
}

void SessionStore::list_entries(SessionsView& view, const std::vector<const Session*>& sessions) {
  view.entries_.reserve(sessions.size());
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (sessions[i]) view.entries_.emplace_back(&view.held_[i]->id(), sessions[i]);
  }
}

boost::asio::awaitable<SessionsView> SessionStore::read_all() const {
  SessionsView view;
  view.held_ = list();
  std::vector<const Session*> sessions(view.held_.size(), nullptr);
  view.guards_.reserve(view.held_.size());
  for (std::size_t i : lock_order(view.held_)) {
    auto guard = co_await view.held_[i]->read();
    if (view.held_[i]->removed()) continue;
    sessions[i] = &*guard;
    view.guards_.push_back(std::move(guard));
  }
  list_entries(view, sessions);
  co_return view;
}

SessionsView SessionStore::read_all_blocking() const {
  SessionsView view;
  view.held_ = list();
  std::vector<const Session*> sessions(view.held_.size(), nullptr);
  view.guards_.reserve(view.held_.size());
  for (std::size_t i : lock_order(view.held_)) {
    auto guard = view.held_[i]->read_blocking();
    if (view.held_[i]->removed()) continue;
    sessions[i] = &*guard;
    view.guards_.push_back(std::move(guard));
  }
  list_entries(view, sessions);
  return view;
}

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
