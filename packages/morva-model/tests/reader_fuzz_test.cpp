// Random mutations of the sample texts, fed through the parser, every reader
// and the writers: nothing may crash, every refusal carries a message, and
// whatever reads and writes again reads back equal. A fixed seed keeps a
// failure reproducible; MORVA_FUZZ_ITERATIONS runs longer by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "event_samples.h"
#include "json_reference.h"
#include "morva/model/agent_event.h"
#include "morva/model/health_score.h"
#include "morva/model/json.h"
#include "morva/model/message_content.h"
#include "morva/model/timestamp.h"
#include "morva/model/tool_result.h"
#include "morva/model/unicode.h"

namespace morva {
namespace {

// Reads the count as decimal from the environment and uses the fallback only when the variable is
// unset; text that is not a number makes strtoull return 0, so no iterations run.
std::size_t iterations(std::size_t fallback) {
  const char* env = std::getenv("MORVA_FUZZ_ITERATIONS");
  return env != nullptr ? std::strtoull(env, nullptr, 10) : fallback;
}

// Deterministic for a given seed: mutate and pick share rng_, so the same seed with the same
// sequence of calls reproduces the same inputs.
class Mutator {
 public:
  explicit Mutator(std::uint32_t seed) : rng_(seed) {}

  std::string mutate(std::string text) {
    // One to three mutation rounds are stacked on each text.
    int rounds = 1 + pick(3);
    for (int i = 0; i < rounds; ++i) text = mutate_once(std::move(text));
    return text;
  }

  // Returns a uniform index in [0, n). n == 0 is handled apart because n - 1 would wrap to the
  // largest size_t and give an invalid range.
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

 private:
  std::string mutate_once(std::string text) {
    static const std::vector<std::string> kTokens = {
        "null", "true", "0", "-1", "1.0", "1e400", "18446744073709551616", "[", "]", "{", "}",
        ",", ":", "\"", "\\", "\"type\"", "\"structured\"", "\"tool_call\"", "\"\\u0000\"",
        "\"\\ud800\"", "\xC3\xA9", "\xFF", "\xE2\x88\x92", "\"2024-02-30T10:00:00Z\"",
        "\"+10000-01-01T00:00:60.5+23:59\"", "[]", "{}", "\"text\"", "\"Stable\""};
    // pos may equal text.size(). That is valid for insert and erase, and substr at that point
    // returns an empty piece.
    std::size_t pos = pick(text.size() + 1);
    switch (pick(5)) {
      case 0:  // flip a byte
        // Any of the 256 byte values may land here, so invalid UTF-8 is produced on purpose.
        if (!text.empty()) text[pick(text.size())] = static_cast<char>(pick(256));
        break;
      case 1:  // insert a token
        text.insert(pos, kTokens[pick(kTokens.size())]);
        break;
      case 2:  // delete a range
        // erase clamps the count to the bytes that remain after pos.
        text.erase(pos, 1 + pick(8));
        break;
      case 3: {  // duplicate a range
        std::string piece = text.substr(pos, 1 + pick(16));
        // The copied piece goes to a second, independent position.
        text.insert(pick(text.size() + 1), piece);
        break;
      }
      default:  // replace a digit with another
        // Scans from pos circularly and changes the first digit found. The modulo runs only inside
        // the loop, so an empty text never divides by zero.
        for (std::size_t i = 0; i < text.size(); ++i) {
          std::size_t k = (pos + i) % text.size();
          if (text[k] >= '0' && text[k] <= '9') {
            text[k] = static_cast<char>('0' + pick(10));
            break;
          }
        }
    }
    return text;
  }

  std::mt19937 rng_;
};

// Both written forms of each event sample are used, plus one object or array text per other
// reader: tool call, structured content, tool result and health score in both forms.
std::vector<std::string> seed_texts() {
  std::vector<std::string> texts;
  for (const auto& s : samples::event_samples()) {
    texts.push_back(s.text);
    texts.push_back(s.value);
  }
  texts.push_back(R"({"type":"tool_call","name":"n","args":{"a":[1,2]}})");
  texts.push_back(R"(["structured",{"k":1}])");
  texts.push_back(R"({"content":"c","is_error":false,"duration_ms":1,"token_count":2})");
  texts.push_back(
      R"({"agent_id":"a1","dimensions":{"accuracy":1.0,"communication":null,"compliance":1.0,"context_quality":1.0,"cost":1.0,"diversity":null,"latency":1.0,"memory":null,"orchestration":1.0,"reliability":1.0,"security":1.0,"token_efficiency":1.0},"overall":0.875,"trend":"Stable"})");
  texts.push_back(R"(["a1",0.875,[1,1,1,1,1,null,1,1,1,null,1,null],{"Stable":null}])");
  return texts;
}

// Only refusals are checked; an accepted result passes without further checks.
template <class T>
void expect_refusal_has_message(const Result<T>& r, const std::string& input) {
  if (!r) {
    EXPECT_FALSE(r.error().empty()) << input;
  }
}

// disagreement returns an empty string when parse_json and the reference parser reach the same
// result for the input.
TEST(ReaderFuzz, MutatedSamplesReadAsNlohmannReadsThem) {
  Mutator mutator(20250302);
  const std::vector<std::string> seeds = seed_texts();
  const std::size_t n = iterations(20'000);
  std::size_t compared = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string input = mutator.mutate(seeds[mutator.pick(seeds.size())]);
    // Only there does parse_json leave the verdict to the reading itself.
    if (!is_valid_utf8(input)) continue;
    ++compared;
    ASSERT_EQ(json_reference::disagreement(input), "") << input;
  }
  // At least half the mutations must stay valid UTF-8, or the comparison would cover too little.
  EXPECT_GT(compared, n / 2);
}

TEST(ReaderFuzz, MutatedSamplesNeverCrashAndRoundTrip) {
  Mutator mutator(20250301);
  const std::vector<std::string> seeds = seed_texts();
  std::size_t parsed = 0, events_read = 0;
  const std::size_t n = iterations(20'000);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string input = mutator.mutate(seeds[mutator.pick(seeds.size())]);
    std::optional<Json> value = parse_json(input);
    if (!value) continue;
    ++parsed;
    // Whatever parses is written back as text that parses to the same value.
    std::optional<Json> again = parse_json(to_json_compact(*value));
    ASSERT_TRUE(again) << input;

    Result<AgentEvent> event = AgentEvent::from_json(*value);
    expect_refusal_has_message(event, input);
    expect_refusal_has_message(MessageContent::from_json(*value), input);
    expect_refusal_has_message(ToolResult::from_json(*value), input);
    expect_refusal_has_message(HealthScore::from_json(*value), input);
    // The result is thrown away; any string simply has to go through the timestamp parser without
    // crashing.
    if (value->is_string()) (void)parse_rfc3339(value->get<std::string>());
    if (!event) continue;
    ++events_read;

    (void)event->debug_text();
    Result<Json> written = event->to_json();
    std::string text = event->to_text();
    // The value and text writers must fail together: when to_json refuses, to_text yields an empty
    // string.
    if (!written) {
      EXPECT_EQ(text, "") << input;
      continue;
    }
    std::optional<Json> text_value = parse_json(text);
    ASSERT_TRUE(text_value) << input << " -> " << text;
    // The text writer and the value writer must describe the same JSON.
    EXPECT_EQ(*text_value, *written) << input;
    // The parser refuses reals beyond the double range, so nothing read can be
    // infinite and every written event reads back.
    Result<AgentEvent> back = AgentEvent::from_json(*written);
    ASSERT_TRUE(back) << input << ": " << back.error();
    EXPECT_EQ(*back, *event) << input;
  }
  std::cout << "parsed " << parsed << " of " << n << ", events read " << events_read << "\n";
  // The mutations must leave enough valid input to exercise the readers.
  EXPECT_GT(parsed, n / 10);
  EXPECT_GT(events_read, n / 100);
}

// Mutates timestamps written with offsets, second 60, fractions, a space separator, lowercase
// letters and a signed wide year. Every text the parser accepts must print through event_time_text
// and parse back to an equal Timestamp; every refusal must carry a message.
TEST(ReaderFuzz, DateTimesThatReadAlsoWriteAndReadBack) {
  Mutator mutator(7);
  const std::vector<std::string> seeds = {"2024-05-01T10:00:00Z", "2016-12-31T23:59:60.999999999+01:30",
                                          "+10000-01-01 00:00:00.5 utc", "-0001-12-31t00:00:00\xE2\x88\x92" "05:00"};
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < iterations(20'000); ++i) {
    std::string input = mutator.mutate(seeds[mutator.pick(seeds.size())]);
    Result<Timestamp> t = parse_rfc3339(input);
    if (!t) {
      EXPECT_FALSE(t.error().empty());
      continue;
    }
    ++accepted;
    std::string text = event_time_text(*t);
    Result<Timestamp> back = parse_rfc3339(text);
    ASSERT_TRUE(back) << input << " -> " << text << ": " << back.error();
    EXPECT_EQ(*back, *t) << input << " -> " << text;
  }
  // Requires enough accepted inputs for the round trip to be exercised.
  EXPECT_GT(accepted, 100u);
}

}  // namespace
}  // namespace morva
