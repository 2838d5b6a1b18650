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
// before; whether the reader accepted it.
struct Peak {
  std::int64_t bytes = 0;
  bool parsed = false;
};
Peak parse_peak(const std::string& text) {
  live_bytes = 0;
  peak_bytes = 0;
  counting = true;
  bool parsed = false;
  {
    auto tree = parse_json(text);
    parsed = tree.has_value();
  }
  counting = false;
  return {peak_bytes.load(), parsed};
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

std::string many_keys(std::string_view value, std::size_t bytes, std::string_view key_prefix = "") {
  std::string text = "{";
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    if (i > 0) text += ',';
    text += '"';
    text += key_prefix;
    text += std::to_string(i);
    text += "\":";
    text += value;
  }
  return text + "}";
}

// A string's JSON text of `bytes` in all, built from `unit` (escapes as
// written) and ending with `last`.
std::string json_string(std::string_view unit, std::size_t bytes, std::string_view last = "") {
  std::string text = "\"";
  while (text.size() + unit.size() + last.size() + 1 <= bytes) text += unit;
  return text + std::string(last) + "\"";
}

// A hook event carrying `text` as its prompt: the realistic large post.
std::string prompt_event(std::string_view prompt_text) {
  return R"({"session_id":"4a6f2c51-8d0e-4b7a-9f3c-2e1d5a6b7c8d","hook_event_name":"UserPromptSubmit",)"
         R"("cwd":"/home/user/project","transcript_path":"/home/user/.claude/projects/x.jsonl","prompt":)" +
         std::string(prompt_text) + "}";
}

// Source text as a prompt carries it: lines with quotes, tabs and a few
// non-ASCII escapes.
std::string source_lines(std::size_t bytes) {
  return json_string(R"(    if (name == \"caf\u00e9\") {\n\t\treturn value;  // \/ ok\n)", bytes);
}

struct Shape {
  std::string name;
  std::string text;
};

std::vector<Shape> hostile_shapes(std::size_t bytes) {
  const std::string size = " of " + std::to_string(bytes);
  return {
      {"empty arrays" + size, repeated("[", "[]", "]", bytes)},
      {"empty objects" + size, repeated("[", "{}", "]", bytes)},
      {"empty strings" + size, repeated("[", "\"\"", "]", bytes)},
      {"zeros" + size, repeated("[", "0", "]", bytes)},
      {"arrays of one array" + size, repeated("[", "[[]]", "]", bytes)},
      {"arrays of one object" + size, repeated("[", "[{}]", "]", bytes)},
      {"250-deep arrays" + size, repeated("[", nested("[", "]", 250), "]", bytes)},
      {"250-deep objects" + size, repeated("[", nested("{\"\":", "}", 250).replace(250 * 4, 0, "0"), "]", bytes)},
      {"keys of empty objects" + size, many_keys("{}", bytes)},
      {"keys of zeros" + size, many_keys("0", bytes)},
      // One container inside another: its children go onto the stack that
      // destroys the tree one by one, doubling it as they come.
      {"an array of empty objects in an array" + size, "[" + repeated("[", "{}", "]", bytes - 2) + "]"},
      {"an array of empty arrays in an array" + size, "[" + repeated("[", "[]", "]", bytes - 2) + "]"},
      {"a member of empty objects" + size, "{\"a\":" + repeated("[", "{}", "]", bytes - 6) + "}"},
      {"a key repeated over a large array" + size,
       "{\"a\":" + repeated("[", "[{}]", "]", bytes - 14) + ",\"a\":[{}]}"},
      // Strings just past the short form, and with an escape that would
      // have doubled them as they were built.
      {"16-byte strings" + size, repeated("[", json_string("a", 18), "]", bytes)},
      {"16-byte strings ending in an escape" + size, repeated("[", json_string("a", 19, "\\n"), "]", bytes)},
      {"600-byte strings ending in an escape" + size, repeated("[", json_string("a", 600, "\\n"), "]", bytes)},
      {"long keys" + size, many_keys("0", bytes, "a key longer than the short form ")},
      {"reals of many digits" + size, repeated("[", "1.2345678901234567890123", "]", bytes)},
      {"integers past 64 bits" + size, repeated("[", "123456789012345678901234567890", "]", bytes)},
      {"one string of newlines" + size, json_string("\\n", bytes)},
      {"one string of \\u escapes" + size, json_string("\\u00e9", bytes)},
      {"one plain string" + size, json_string("abcdefgh", bytes)},
      {"prompt event" + size, prompt_event(source_lines(bytes))},
  };
}

// Texts the reader refuses partway, after building what came before.
std::vector<Shape> refused_shapes(std::size_t bytes) {
  const std::string size = " of " + std::to_string(bytes);
  std::string unclosed = repeated("[", "{}", "]", bytes);
  unclosed.pop_back();
  std::string colon_after_value = repeated("[", "{}", "]", bytes);
  colon_after_value.back() = ',';
  colon_after_value += "\"a long string value, not a key\":";
  return {
      {"empty objects, unclosed" + size, unclosed},
      {"empty objects, then a string taken for a key" + size, colon_after_value},
      {"a string, unterminated" + size, "[" + json_string("ab\\n", bytes).substr(0, bytes - 2)},
      {"empty objects, then garbage" + size, repeated("[", "{}", "]", bytes / 2) + std::string(bytes / 2, '{')},
  };
}

TEST(ParseReservation, CoversWhatEveryShapeTakesAndLittleMore) {
  std::vector<Shape> shapes = {
      {"a zero", "0"},
      {"an empty object", "{}"},
      {"three nested arrays", "[[[]]]"},
      {"one short member", "{\"a\":\"b\"}"},
      {"a string value followed by a colon", "[\"a string of more than 15\":1]"},
  };
  // Sizes where an array's capacity has just doubled, and where it is about
  // to: the growth step is the worst moment of a parse.
  for (std::size_t bytes : {std::size_t{96'000}, std::size_t{196'000}, std::size_t{2'000'000}}) {
    for (auto& shape : hostile_shapes(bytes)) shapes.push_back(std::move(shape));
    for (auto& shape : refused_shapes(bytes)) shapes.push_back(std::move(shape));
  }
  // The count takes each value at the worst of the stacks a tree makes (48
  // bytes a value while one of its arrays doubles or while it is destroyed),
  // which an array of numbers takes only 16 of: it never reserves more than
  // two and a half times what a parse takes, and a few KiB.
  constexpr double kMargin = 2.5;
  constexpr std::uint64_t kSlack = 4096;
  double worst_per_byte = 0;
  for (const Shape& shape : shapes) {
    const Peak peak = parse_peak(shape.text);
    const std::uint64_t reserved = parse_reservation(shape.text);
    const auto peak_bytes = static_cast<std::uint64_t>(peak.bytes);
    EXPECT_LE(peak_bytes, reserved) << shape.name << " (" << shape.text.size() << " bytes)";
    // A refused text reserves for what it would have built past its fault.
    if (peak.parsed) {
      EXPECT_LE(static_cast<double>(reserved), kMargin * static_cast<double>(peak_bytes) + kSlack)
          << shape.name << " (" << shape.text.size() << " bytes): " << reserved << " reserved, " << peak_bytes
          << " taken";
    }
    // The cap is a bound of its own, for refused texts the count overstates.
    EXPECT_LE(peak_bytes, largest_parse_reservation(shape.text.size())) << shape.name;
    if (shape.text.size() > 10'000) {
      worst_per_byte = std::max(worst_per_byte, static_cast<double>(peak_bytes) / static_cast<double>(shape.text.size()));
    }
  }
  // A cap far above every shape would reserve room no parse ever takes.
  EXPECT_GE(worst_per_byte, 0.85 * static_cast<double>(kParsedTreeBytesPerTextByte));
}

TEST(ParseReservation, ReadsStringsAsTheReaderDoes) {
  // Each text beside one of the same tokens and string lengths without the
  // escapes in question: a string read past its end, or ended early, would
  // count other tokens.
  struct Case {
    const char* name;
    std::string_view text, same_as;
  };
  const Case cases[] = {
      {"escaped backslash before the closing quote", R"(["0123456789abcdef\\",{}])", R"(["0123456789abcdefgh",{}])"},
      {"escaped quote inside", R"(["0123456789abcdef\"[]",{}])", R"(["0123456789abcdefgh[]",{}])"},
      {"escaped backslash, then an escaped quote", R"(["0123456789abcdef\\\"x",{}])",
       R"(["0123456789abcdefghijx",{}])"},
      {"brackets and colons inside", R"(["[{:,}]0123456789",{}])", R"(["abcdefg0123456789",{}])"},
      {"key spaced from its colon", R"({"a" : [], "b"  :  {}})", R"({"a":[],"b":{}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_reservation(c.text), parse_reservation(c.same_as)) << c.name;
    EXPECT_TRUE(parse_json(c.text).has_value()) << c.name;
  }
}

TEST(ParseReservation, StringValuedEventsReserveAboutTheirSize) {
  struct Case {
    const char* name;
    std::string text;
  };
  constexpr std::size_t kPrompt = 1'900'000;
  const Case cases[] = {
      {"1.9 MB prompt of source lines", prompt_event(source_lines(kPrompt))},
      {"1.9 MB prompt of plain text", prompt_event(json_string("plain words ", kPrompt))},
      {"1.9 MB prompt of one escape at its end", prompt_event(json_string("x", kPrompt, "\\n"))},
      {"100 kB tool output", prompt_event(source_lines(100'000))},
  };
  for (const Case& c : cases) {
    const std::uint64_t reserved = parse_reservation(c.text);
    EXPECT_LE(static_cast<double>(reserved), 1.01 * static_cast<double>(c.text.size()) + 4096) << c.name;
    EXPECT_GE(static_cast<std::int64_t>(reserved), parse_peak(c.text).bytes) << c.name;
  }
}

// ---- The lines, on one thread so the order is exact ---------------------

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

class ReservationScenario {
 public:
  // A budget with the server's rooms, or these.
  ReservationScenario() : budget_(std::make_shared<ParseBudget>()) {}
  ReservationScenario(std::uint64_t small_reservation, std::uint64_t small_room, std::uint64_t large_room)
      : budget_(std::make_shared<ParseBudget>(small_reservation, small_room, large_room)) {}

  // A request reserving `bytes` arrives: it takes the fast path when it
  // may, and waits its turn otherwise; once granted it holds until `finish`.
  void arrive(const std::string& name, std::uint64_t bytes) {
    asio::co_spawn(
        io_,
        [this, name, bytes]() -> asio::awaitable<void> {
          ParseLease lease = budget_->try_reserve(bytes);
          if (lease) {
            went_at_once_.push_back(name);
          } else {
            lease = co_await budget_->reserve(bytes);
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
  bool granted(const std::string& name) const { return std::ranges::count(granted_, name) == 1; }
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

// Exactly the largest body: the shape of the posters that starved hook posts.
std::string largest_empty_arrays() {
  std::string text = "[";
  while (text.size() + 4 <= kJsonBodyLimit) text += "[],";
  text.resize(kJsonBodyLimit - 1, ' ');
  return text + "]";
}

TEST(ParseBudget, SmallPostsGoAtOnceWhileLargestBodiesFillTheBudget) {
  ReservationScenario s;
  const std::string large = largest_empty_arrays();
  ASSERT_EQ(large.size(), kJsonBodyLimit);
  const std::uint64_t large_bytes = ParseBudget::reservation(large);
  // Posters of the largest bodies until they wait.
  int posters = 0;
  while (s.budget().waiting() < 3) s.arrive("poster " + std::to_string(posters++), large_bytes);
  ASSERT_GE(posters, 2 + 3) << "the budget holds fewer than two of the largest bodies";

  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"1 kB hook event", prompt_event(source_lines(1'000))},
      {"100 kB hook event", prompt_event(source_lines(100'000))},
      {"100 kB of plain text", prompt_event(json_string("plain words ", 100'000))},
      {"20 KiB of empty arrays", repeated("[", "[]", "]", 20 * kKiB)},
  };
  for (const Case& c : cases) {
    s.arrive(c.name, ParseBudget::reservation(c.text));
    EXPECT_TRUE(std::ranges::count(s.went_at_once(), c.name) == 1)
        << c.name << " (" << ParseBudget::reservation(c.text) << " bytes reserved) waited";
  }
  for (const Case& c : cases) s.finish(c.name);

  // The waiting posters go oldest first as the first ones end.
  const int first_waiting = posters - 3;
  for (int done = 0; done < 3; ++done) {
    s.finish("poster " + std::to_string(done));
    EXPECT_TRUE(s.granted("poster " + std::to_string(first_waiting + done))) << done;
    for (int later = first_waiting + done + 1; later < posters; ++later) {
      EXPECT_FALSE(s.granted("poster " + std::to_string(later))) << later << " went before an older one";
    }
  }
  EXPECT_EQ(s.budget().waiting(), 0u);
}

TEST(ParseBudget, NoReservationGoesPastItsRoom) {
  // The largest reservation of any JSON body fits the large room twice.
  EXPECT_GE(kLargeParseRoom / largest_parse_reservation(kJsonBodyLimit), 2u);
  EXPECT_GE(kSmallParseRoom, kSmallParseReservation);
  ReservationScenario s(4 * kKiB, 16 * kKiB, 256 * kKiB);
  EXPECT_THROW(s.budget().try_reserve(257 * kKiB), std::length_error);
  // Alone in an empty budget, a reservation still takes only its room.
  s.arrive("whole room", 256 * kKiB);
  s.arrive("large behind it", 5 * kKiB);  // waits: nothing admits past the room
  s.arrive("small", 4 * kKiB);
  EXPECT_EQ(s.granted(), (Names{"whole room", "small"}));
  EXPECT_EQ(s.budget().held(), 260 * kKiB);
  EXPECT_LE(s.budget().held(), s.budget().limit());
}

TEST(ParseBudget, EachLineGoesOldestFirstAndSmallOnesNeverWaitBehindLargeOnes) {
  ReservationScenario s(8 * kKiB, 16 * kKiB, 1 * kMiB);
  s.arrive("first", 700 * kKiB);
  s.arrive("large", 600 * kKiB);           // does not fit: waits
  s.arrive("fits but later", 100 * kKiB);  // would fit, but "large" is older
  s.arrive("hook event", 8 * kKiB);        // small: its own room
  s.arrive("hook event 2", 8 * kKiB);
  s.arrive("hook event 3", 4 * kKiB);      // the small room is full: waits
  s.arrive("hook event 4", 1 * kKiB);      // would fit, but "hook event 3" is older
  EXPECT_EQ(s.went_at_once(), (Names{"first", "hook event", "hook event 2"}));
  EXPECT_EQ(s.budget().waiting(), 4u);

  s.finish("hook event");
  // Small ones are served as small ones end, whatever large ones wait.
  EXPECT_EQ(s.granted(), (Names{"first", "hook event", "hook event 2", "hook event 3", "hook event 4"}));
  s.finish("first");
  // "large" goes, and the one behind it fits beside it.
  EXPECT_EQ(s.granted(), (Names{"first", "hook event", "hook event 2", "hook event 3", "hook event 4", "large",
                               "fits but later"}));
  EXPECT_EQ(s.budget().held(), 700 * kKiB + 13 * kKiB);
  EXPECT_EQ(s.budget().waiting(), 0u);
  for (const char* name : {"large", "fits but later", "hook event 2", "hook event 3", "hook event 4"}) s.finish(name);
  EXPECT_EQ(s.budget().held(), 0u);
}

TEST(ParseBudget, CancelledWaiterLeavesTheLineAndHandsOnItsTurn) {
  struct Case {
    const char* name;
    std::uint64_t small_room, holder, cancelled, next;
  };
  const Case cases[] = {
      {"large line", 16 * kKiB, 700 * kKiB, 900 * kKiB, 300 * kKiB},
      {"small line", 10 * kKiB, 6 * kKiB, 8 * kKiB, 4 * kKiB},
  };
  for (const Case& c : cases) {
    ReservationScenario s(8 * kKiB, c.small_room, 1 * kMiB);
    s.arrive("holder", c.holder);
    s.arrive("cancelled", c.cancelled);
    s.arrive("next", c.next);  // fits now, but waits behind "cancelled"
    EXPECT_EQ(s.granted(), (Names{"holder"})) << c.name;

    s.cancel("cancelled");
    EXPECT_EQ(s.aborted(), (Names{"cancelled"})) << c.name;
    EXPECT_EQ(s.granted(), (Names{"holder", "next"})) << c.name;
    EXPECT_EQ(s.budget().waiting(), 0u) << c.name;
    EXPECT_EQ(s.budget().held(), c.holder + c.next) << c.name;
  }
}

TEST(ParseBudget, WaiterDestroyedWithItsLoopLeavesNoStaleEntry) {
  auto budget = std::make_shared<ParseBudget>(8 * kKiB, 16 * kKiB, 100 * kKiB);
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

TEST(ParseBudget, ManyPostersOnManyThreadsNeverHoldMoreThanTheirRooms) {
  constexpr std::uint64_t kLarge = 300 * kKiB;
  constexpr std::uint64_t kSmall = 6 * kKiB;
  constexpr int kPosters = 64;
  constexpr int kRounds = 20;
  auto budget = std::make_shared<ParseBudget>(8 * kKiB, 16 * kKiB, 3 * kLarge);
  std::atomic<std::uint64_t> most_small{0};
  std::atomic<std::uint64_t> most_large{0};
  std::atomic<int> done{0};
  asio::io_context io;
  for (int poster = 0; poster < kPosters; ++poster) {
    const std::uint64_t bytes = poster % 2 == 0 ? kLarge : kSmall;
    asio::co_spawn(
        io,
        [&, bytes]() -> asio::awaitable<void> {
          for (int round = 0; round < kRounds; ++round) {
            ParseLease lease = budget->try_reserve(bytes);
            if (!lease) lease = co_await budget->reserve(bytes);
            for (auto [most, line] : {std::pair{&most_small, &budget->small_line()},
                                      std::pair{&most_large, &budget->large_line()}}) {
              std::uint64_t seen = most->load();
              const std::uint64_t held = line->held();
              while (held > seen && !most->compare_exchange_weak(seen, held)) {
              }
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
  EXPECT_LE(most_small.load(), budget->small_line().room());
  EXPECT_LE(most_large.load(), budget->large_line().room());
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_EQ(budget->waiting(), 0u);
}

// ---- Through the service: every JSON route reserves before it runs --------

// A service whose one JSON route holds its request until the test opens the
// gate, recording the budget it saw.
class ServiceScenario {
 public:
  // Room for large bodies of `text_room` bytes in all; hook events of a few
  // hundred bytes are small.
  explicit ServiceScenario(std::size_t text_room)
      : budget_(std::make_shared<ParseBudget>(kHookReservation, 4 * kHookReservation,
                                              ParseBudget::reservation(body("room", text_room)))),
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

  static constexpr std::uint64_t kHookReservation = 8 * kKiB;

  // {"name": name}, padded to `bytes` with empty arrays, the costliest shape
  // per byte but one.
  static std::string body(const std::string& name, std::size_t bytes) {
    std::string text = "{\"name\":\"" + name + "\",\"pad\":[";
    while (text.size() + 5 <= bytes) text += "[],";
    return text + "[]]}";
  }

  // Posts body(name, bytes), or a bare {"name": name} when `bytes` is 0.
  void post(const std::string& path, const std::string& name, std::size_t bytes,
            const std::string& content_type = "application/json") {
    std::string text = bytes == 0 ? "{\"name\":\"" + name + "\"}" : body(name, bytes);
    reserved_[name] = ParseBudget::reservation(text);
    HttpRequest request = make_request(HttpMethod::Post, path, std::move(text));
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
  std::uint64_t reserved(const std::string& name) const { return reserved_.at(name); }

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
  std::map<std::string, std::uint64_t> reserved_;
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
  s.post("/plain", "hook", 0);  // small: runs at once, whatever large ones wait
  EXPECT_EQ(s.ran(), (Names{"a", "hook"}));
  EXPECT_EQ(s.budget().held(), s.reserved("a"));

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
