// The one budget of parsed request bodies: its bound per text byte against
// the hostile shapes of JSON, its queue, its cancellation, and the service
// that reserves every JSON body's parse before the handler runs.
#include "http/parse_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/channels/async.h"
#include "http/http_service.h"
#include "morva/model/json.h"
#include "session/kept_memory.h"

// ---- Heap of a parse, as glibc's malloc takes it --------------------------

namespace {
std::atomic<bool> counting{false};
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

// Each block carries its chunk size in front, so a delete knows what to take
// off whichever size it is given.
void* counted_new(std::size_t size) {
  const std::uint64_t chunk = morva::server::heap_chunk(size);
  auto* block = static_cast<std::uint64_t*>(std::malloc(size + 16));
  if (!block) throw std::bad_alloc();
  block[0] = chunk;
  if (counting.load(std::memory_order_relaxed)) {
    const std::int64_t now = live_bytes.fetch_add(static_cast<std::int64_t>(chunk)) + static_cast<std::int64_t>(chunk);
    std::int64_t peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
  } else {
    block[0] = 0;
  }
  return block + 2;
}

void counted_delete(void* pointer) noexcept {
  if (!pointer) return;
  auto* block = static_cast<std::uint64_t*>(pointer) - 2;
  if (block[0] != 0) live_bytes.fetch_sub(static_cast<std::int64_t>(block[0]));
  std::free(block);
}
}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void operator delete(void* pointer) noexcept { counted_delete(pointer); }
void operator delete[](void* pointer) noexcept { counted_delete(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { counted_delete(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { counted_delete(pointer); }

namespace morva::server {
namespace {

namespace asio = boost::asio;

// The most heap that parsing `text` holds at one moment, beyond what was held
// before.
std::int64_t parse_peak(const std::string& text) {
  live_bytes = 0;
  peak_bytes = 0;
  counting = true;
  {
    auto tree = parse_json(text);
    EXPECT_TRUE(tree.has_value());
  }
  counting = false;
  return peak_bytes.load();
}

std::string repeated(std::string_view open, std::string_view item, std::string_view close, std::size_t bytes) {
  std::string text(open);
  while (text.size() + item.size() + close.size() + 1 < bytes) {
    if (text.size() > open.size()) text += ',';
    text += item;
  }
  text += close;
  return text;
}

std::string nested(std::string_view open, std::string_view close, std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

std::string many_keys(std::string_view value, std::size_t bytes) {
  std::string text = "{";
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    if (i > 0) text += ',';
    text += "\"" + std::to_string(i) + "\":";
    text += value;
  }
  return text + "}";
}

TEST(ParseBudget, BoundPerTextByteCoversEveryHostileShape) {
  // Sizes where the outer array's capacity has just doubled, and where it is
  // about to: the growth step is the worst moment of a parse.
  struct Shape {
    const char* name;
    std::string text;
  };
  std::vector<Shape> shapes;
  for (std::size_t bytes : {std::size_t{96'000}, std::size_t{196'000}, std::size_t{2'000'000}}) {
    const std::string size = " of " + std::to_string(bytes);
    shapes.push_back({"empty arrays", repeated("[", "[]", "]", bytes)});
    shapes.push_back({"empty objects", repeated("[", "{}", "]", bytes)});
    shapes.push_back({"empty strings", repeated("[", "\"\"", "]", bytes)});
    shapes.push_back({"zeros", repeated("[", "0", "]", bytes)});
    shapes.push_back({"arrays of one array", repeated("[", "[[]]", "]", bytes)});
    shapes.push_back({"arrays of one object", repeated("[", "[{}]", "]", bytes)});
    shapes.push_back({"250-deep arrays", repeated("[", nested("[", "]", 250), "]", bytes)});
    shapes.push_back({"250-deep objects", repeated("[", nested("{\"\":", "}", 250).replace(250 * 4, 0, "0"), "]", bytes)});
    shapes.push_back({"keys of empty objects", many_keys("{}", bytes)});
    shapes.push_back({"keys of zeros", many_keys("0", bytes)});
  }
  double worst = 0;
  for (const Shape& shape : shapes) {
    const double ratio = static_cast<double>(parse_peak(shape.text)) / static_cast<double>(shape.text.size());
    EXPECT_LE(ratio, static_cast<double>(kParsedTreeBytesPerTextByte))
        << shape.name << " of " << shape.text.size() << " bytes";
    worst = std::max(worst, ratio);
  }
  // A bound far above every shape would reserve room no parse ever takes.
  EXPECT_GE(worst, 0.8 * static_cast<double>(kParsedTreeBytesPerTextByte));
}

// ---- The queue, on one thread so the order is exact ---------------------

constexpr std::size_t kKiB = 1024;

class ReservationScenario {
 public:
  // A budget with room for `text_room` bytes of text.
  explicit ReservationScenario(std::size_t text_room)
      : budget_(std::make_shared<ParseBudget>(ParseBudget::reservation(text_room))) {}

  // A request of `text` bytes arrives: it takes the fast path when it may,
  // and waits its turn otherwise; once granted it holds until `finish`.
  void arrive(const std::string& name, std::size_t text) {
    asio::co_spawn(
        io_,
        [this, name, text]() -> asio::awaitable<void> {
          ParseLease lease = budget_->try_reserve(text);
          if (lease) {
            went_at_once_.push_back(name);
          } else {
            lease = co_await budget_->reserve(text);
          }
          granted_.push_back(name);
          held_[name] = std::move(lease);
        },
        asio::bind_cancellation_slot(cancels_[name].slot(), [this, name](std::exception_ptr error) {
          if (error) aborted_.push_back(name);
        }));
    poll();
  }
  void finish(const std::string& name) {
    held_.erase(name);
    poll();
  }
  void cancel(const std::string& name) {
    cancels_[name].emit(asio::cancellation_type::terminal);
    poll();
  }

  ParseBudget& budget() { return *budget_; }
  const std::vector<std::string>& granted() const { return granted_; }
  const std::vector<std::string>& went_at_once() const { return went_at_once_; }
  const std::vector<std::string>& aborted() const { return aborted_; }

 private:
  void poll() {
    io_.restart();
    io_.poll();
  }

  std::shared_ptr<ParseBudget> budget_;
  std::map<std::string, asio::cancellation_signal> cancels_;
  std::map<std::string, ParseLease> held_;
  std::vector<std::string> granted_;
  std::vector<std::string> went_at_once_;
  std::vector<std::string> aborted_;
  // Last: gone first, with the coroutines that still wait.
  asio::io_context io_;
};

using Names = std::vector<std::string>;

TEST(ParseBudget, WaitersGoOldestFirstAndSmallBodiesNeverWaitBehindThem) {
  ReservationScenario s(1024 * kKiB);
  s.arrive("first", 700 * kKiB);
  s.arrive("large", 600 * kKiB);        // does not fit: waits
  s.arrive("fits but later", 100 * kKiB);  // would fit, but "large" is older
  s.arrive("hook event", 4 * kKiB);     // small: past the queue
  EXPECT_EQ(s.granted(), (Names{"first", "hook event"}));
  EXPECT_EQ(s.went_at_once(), (Names{"first", "hook event"}));
  EXPECT_EQ(s.budget().waiting(), 2u);

  s.finish("first");
  // "large" goes, and the one behind it fits beside it.
  EXPECT_EQ(s.granted(), (Names{"first", "hook event", "large", "fits but later"}));
  EXPECT_EQ(s.budget().held(), ParseBudget::reservation(704 * kKiB));
  EXPECT_EQ(s.budget().waiting(), 0u);
  for (const char* name : {"large", "fits but later", "hook event"}) s.finish(name);
  EXPECT_EQ(s.budget().held(), 0u);
}

TEST(ParseBudget, OneLargerThanTheBudgetGoesAloneOnceNothingIsHeld) {
  ReservationScenario s(256 * kKiB);
  s.arrive("hook event", 2 * kKiB);
  s.arrive("huge", 512 * kKiB);
  s.arrive("second hook event", 2 * kKiB);  // small and fits: past the queue
  EXPECT_EQ(s.granted(), (Names{"hook event", "second hook event"}));
  s.finish("hook event");
  EXPECT_EQ(s.granted(), (Names{"hook event", "second hook event"}));
  s.finish("second hook event");
  EXPECT_EQ(s.granted(), (Names{"hook event", "second hook event", "huge"}));
  s.arrive("behind", 2 * kKiB);  // small, but nothing fits beside it: waits
  EXPECT_EQ(s.budget().waiting(), 1u);
  s.finish("huge");
  EXPECT_EQ(s.granted(), (Names{"hook event", "second hook event", "huge", "behind"}));
}

TEST(ParseBudget, CancelledWaiterLeavesTheQueueAndHandsOnItsTurn) {
  ReservationScenario s(1024 * kKiB);
  s.arrive("first", 700 * kKiB);
  s.arrive("cancelled", 900 * kKiB);
  s.arrive("next", 300 * kKiB);  // fits now, but waits behind "cancelled"
  EXPECT_EQ(s.granted(), (Names{"first"}));

  s.cancel("cancelled");
  EXPECT_EQ(s.aborted(), (Names{"cancelled"}));
  EXPECT_EQ(s.granted(), (Names{"first", "next"}));
  EXPECT_EQ(s.budget().waiting(), 0u);
  EXPECT_EQ(s.budget().held(), ParseBudget::reservation(1000 * kKiB));
}

TEST(ParseBudget, WaiterDestroyedWithItsLoopLeavesNoStaleEntry) {
  auto budget = std::make_shared<ParseBudget>(ParseBudget::reservation(100 * kKiB));
  ParseLease held = budget->try_reserve(100 * kKiB);
  ASSERT_TRUE(held);
  {
    asio::io_context io;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await budget->reserve(100 * kKiB); }, asio::detached);
    io.poll();
    EXPECT_EQ(budget->waiting(), 1u);
  }
  EXPECT_EQ(budget->waiting(), 0u);
  held.release();
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_TRUE(budget->try_reserve(100 * kKiB));
}

TEST(ParseBudget, ManyPostersOnManyThreadsNeverHoldMoreThanTheBudget) {
  constexpr std::size_t kText = 300 * kKiB;
  constexpr int kPosters = 64;
  constexpr int kRounds = 20;
  auto budget = std::make_shared<ParseBudget>(ParseBudget::reservation(3 * kText));
  std::atomic<std::uint64_t> most_held{0};
  std::atomic<int> done{0};
  asio::io_context io;
  for (int poster = 0; poster < kPosters; ++poster) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int round = 0; round < kRounds; ++round) {
            ParseLease lease = budget->try_reserve(kText);
            if (!lease) lease = co_await budget->reserve(kText);
            std::uint64_t seen = most_held.load();
            const std::uint64_t held = budget->held();
            while (held > seen && !most_held.compare_exchange_weak(seen, held)) {
            }
            // The handler's work: a few trips through the scheduler.
            for (int i = 0; i < 3; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          }
          ++done;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(done.load(), kPosters);
  EXPECT_LE(most_held.load(), budget->limit());
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_EQ(budget->waiting(), 0u);
}

// ---- Through the service: every JSON route reserves before it runs --------

// A service whose one JSON route holds its request until the test opens the
// gate, recording the budget it saw.
class ServiceScenario {
 public:
  explicit ServiceScenario(std::size_t text_room)
      : budget_(std::make_shared<ParseBudget>(ParseBudget::reservation(text_room))),
        gate_(std::make_shared<Notifier>(io_.get_executor())) {
    Router router(nullptr);
    router.post("/held", [this](JsonBody body) -> asio::awaitable<Json> {
      ran_.push_back(body.value.at("name").get<std::string>());
      most_held_ = std::max(most_held_, budget_->held());
      while (!open_) co_await gate_->wait();
      gate_->wake();  // one waiter a wake: the next handler through the gate
      co_return Json::object();
    });
    router.post("/plain", [this](JsonBody body) {
      ran_.push_back(body.value.at("name").get<std::string>());
      return Json::object();
    });
    service_.emplace(std::move(router), OriginPolicy::for_port(3000), budget_);
  }

  // Posts {"name": name} padded with spaces to `bytes`.
  void post(const std::string& path, const std::string& name, std::size_t bytes,
            const std::string& content_type = "application/json") {
    std::string body = "{\"name\":\"" + name + "\"}";
    body.resize(std::max(bytes, body.size()), ' ');
    HttpRequest request = make_request(HttpMethod::Post, path, std::move(body));
    request.headers.add("host", "127.0.0.1:3000");
    request.headers.add("content-type", content_type);
    asio::co_spawn(io_, service_->handle(std::move(request)),
                   asio::bind_cancellation_slot(cancels_[name].slot(),
                                                [this, name](std::exception_ptr error, HttpResponse response) {
                                                  if (error) {
                                                    aborted_.push_back(name);
                                                  } else {
                                                    answered_[name] = response.status;
                                                  }
                                                }));
    poll();
  }
  void open_gate() {
    open_ = true;
    gate_->wake();
    poll();
  }
  void cancel(const std::string& name) {
    cancels_[name].emit(asio::cancellation_type::terminal);
    poll();
  }

  ParseBudget& budget() { return *budget_; }
  const Names& ran() const { return ran_; }
  const Names& aborted() const { return aborted_; }
  const std::map<std::string, int>& answered() const { return answered_; }
  std::uint64_t most_held() const { return most_held_; }

 private:
  void poll() {
    io_.restart();
    io_.poll();
  }

  std::shared_ptr<ParseBudget> budget_;
  std::optional<HttpService> service_;
  std::map<std::string, asio::cancellation_signal> cancels_;
  Names ran_;
  Names aborted_;
  std::map<std::string, int> answered_;
  std::uint64_t most_held_ = 0;
  bool open_ = false;
  // Gone before the handlers (the gate first, then the loop with them),
  // which the service and the budget outlive.
  asio::io_context io_;
  std::shared_ptr<Notifier> gate_;
};

TEST(ParseBudget, ServiceHoldsEachJsonBodysReservationUntilItsHandlerEnds) {
  ServiceScenario s(1000 * kKiB);
  s.post("/held", "a", 600 * kKiB);
  s.post("/held", "b", 600 * kKiB);  // waits for "a" to end
  s.post("/plain", "hook", 1 * kKiB);  // small, fits: runs at once
  EXPECT_EQ(s.ran(), (Names{"a", "hook"}));
  EXPECT_EQ(s.budget().held(), ParseBudget::reservation(600 * kKiB));

  s.open_gate();
  EXPECT_EQ(s.ran(), (Names{"a", "hook", "b"}));
  EXPECT_EQ(s.answered().size(), 3u);
  EXPECT_LE(s.most_held(), s.budget().limit());
  EXPECT_EQ(s.budget().held(), 0u);
}

TEST(ParseBudget, ServiceReservesNothingForBodiesItRefusesUnparsed) {
  ServiceScenario s(1 * kKiB);
  s.post("/held", "full", 1 * kKiB);  // fills the budget and stays
  s.post("/plain", "text", 100 * kKiB, "text/plain");
  s.post("/plain", "too long", kJsonBodyLimit + 1);
  EXPECT_EQ(s.answered(), (std::map<std::string, int>{{"text", 415}, {"too long", 413}}));
  EXPECT_EQ(s.budget().waiting(), 0u);
}

TEST(ParseBudget, RequestCancelledWhileWaitingNeverRunsItsHandler) {
  ServiceScenario s(1000 * kKiB);
  s.post("/held", "a", 600 * kKiB);
  s.post("/held", "cancelled", 600 * kKiB);
  s.post("/held", "next", 300 * kKiB);
  EXPECT_EQ(s.budget().waiting(), 2u);

  s.cancel("cancelled");
  EXPECT_EQ(s.aborted(), (Names{"cancelled"}));
  // Its turn passed on: "next" fits beside "a".
  EXPECT_EQ(s.ran(), (Names{"a", "next"}));
  s.open_gate();
  EXPECT_EQ(s.ran(), (Names{"a", "next"}));
  EXPECT_EQ(s.budget().held(), 0u);
  EXPECT_EQ(s.budget().waiting(), 0u);
}

}  // namespace
}  // namespace morva::server
