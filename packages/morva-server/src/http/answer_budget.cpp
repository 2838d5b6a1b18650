#include "http/answer_budget.h"

#include <utility>

namespace morva::server {

bool AnswerBudget::try_take(std::size_t bytes) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    // An empty budget takes an answer of any size: nothing else holds the
    // room it needs, and refusing it would refuse it at every retry.
    if (held != 0 && (bytes > limit_ || held > limit_ - bytes)) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void AnswerBudget::give_back(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

AnswerLease::AnswerLease(std::shared_ptr<AnswerBudget> connection, std::shared_ptr<AnswerBudget> server,
                         std::size_t bytes)
    : connection_(std::move(connection)), server_(std::move(server)), bytes_(bytes) {}

AnswerLease::AnswerLease(AnswerLease&& other) noexcept
    : connection_(std::move(other.connection_)),
      server_(std::move(other.server_)),
      bytes_(std::exchange(other.bytes_, 0)) {}

AnswerLease& AnswerLease::operator=(AnswerLease&& other) noexcept {
  if (this != &other) {
    release();
    connection_ = std::move(other.connection_);
    server_ = std::move(other.server_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void AnswerLease::shrink_to(std::size_t bytes) {
  if (bytes >= bytes_) return;
  const std::size_t freed = bytes_ - bytes;
  if (connection_) connection_->give_back(freed);
  if (server_) server_->give_back(freed);
  bytes_ = bytes;
}

std::optional<AnswerLease> admit_answer(std::size_t bytes, const std::shared_ptr<AnswerBudget>& connection,
                                        const std::shared_ptr<AnswerBudget>& server, AnswerHolder holder) {
  (void)holder;
  if (bytes <= kSmallAnswerBytes) return AnswerLease{};
  if (connection && !connection->try_take(bytes)) return std::nullopt;
  if (server && !server->try_take(bytes)) {
    if (connection) connection->give_back(bytes);
    return std::nullopt;
  }
  return AnswerLease(connection, server, bytes);
}

bool changes_state(HttpMethod method) {
  return method != HttpMethod::Get && method != HttpMethod::Head && method != HttpMethod::Options;
}

bool AnswerBudgets::admit_request(HttpMethod method) const {
  if (!changes_state(method)) return true;
  // Only the client that leaves answers unread is held back: a hook posting
  // its event on a connection of its own is served whatever others hold.
  if (!connection || connection->held() == 0) return true;
  return !connection->full() && !(server && server->full());
}

std::optional<AnswerLease> AnswerBudgets::admit(HttpMethod method, std::size_t bytes, AnswerHolder holder) const {
  if (!changes_state(method)) return admit_answer(bytes, connection, server, std::move(holder));
  if (bytes <= kSmallAnswerBytes) return AnswerLease{};
  if (connection) connection->take(bytes);
  if (server) server->take(bytes);
  return AnswerLease(connection, server, bytes);
}

HttpResponse over_budget_response() {
  return error_response(503,
                        "this connection's answers not yet read hold memory while the server's answer memory is "
                        "full; read them, then retry");
}

HttpResponse over_budget_response(const HttpResponse& refused) {
  HttpResponse response =
      error_response(503, "other answers not yet read hold the memory this answer needs; retry when they are read");
  for (const auto& [name, value] : refused.headers) {
    if (equals_ignoring_case(name, "vary") || lower_ascii(name).starts_with("access-control-")) {
      response.headers.add(name, value);
    }
  }
  return response;
}

}  // namespace morva::server
