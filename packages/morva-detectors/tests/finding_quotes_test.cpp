// How findings quote the texts their clients sent: whole up to PATH_MAX
// bytes, cut on a character boundary and marked beyond, in the message, the
// explanation and the evidence alike, by every detector that quotes one.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "finding_quote.h"
#include "morva/detectors/detectors.h"
#include "morva/model/rule_json.h"

namespace morva {
namespace {

using Texts = std::vector<std::string>;
// Every length case is built relative to this cap, so the cases keep testing the boundary whatever
// value finding_quote gives it.
constexpr std::size_t kLimit = finding_quote::kMaxQuotedBytes;
// U+2026 is three bytes in UTF-8, so a cut quote is the kept prefix plus three more bytes.
const std::string kEllipsis = "\u2026";

// Every text fires every detector below: "design" marks a complex task,
// "haiku" a cheap model.
const std::string kHead = "design-haiku/";

// Builds a text of exactly `bytes` bytes: kHead, then 'p' filler, then `tail`, so a multi-byte
// tail can be placed right at or across the limit. The caller must pass bytes >= kHead.size() +
// tail.size() (13 + tail), or the unsigned subtraction wraps. For example, text_of(20, euro) is 13
// head bytes, 4 'p's and the 3 euro bytes. Because the filler is uniform, any prefix that stops
// before the tail equals text_of of that shorter length, which is how the expected quotes below
// are written.
std::string text_of(std::size_t bytes, const std::string& tail = "") {
  return kHead + std::string(bytes - kHead.size() - tail.size(), 'p') + tail;
}

// One client text and the quote it must become. The same quote is expected in every place a
// detector shows the text.
struct LengthCase {
  const char* name;
  std::string text;
  std::string quote;
};

// When the text is cut, text_of(kLimit + 1, euro) puts the euro sign on bytes kLimit-2 through
// kLimit. A byte cut at kLimit would split it, so the kept prefix is only kLimit-2 bytes, all head
// and filler, which is text_of(kLimit - 2). In the case "at the limit, ending on a whole
// character" the sign ends exactly on byte kLimit, so nothing is cut.
std::vector<LengthCase> length_cases() {
  const std::string euro = "\u20ac";  // three bytes
  return {
      {"short", "design-haiku/a.rs", "design-haiku/a.rs"},
      {"one below the limit", text_of(kLimit - 1), text_of(kLimit - 1)},
      {"at the limit", text_of(kLimit), text_of(kLimit)},
      {"at the limit, ending on a whole character", text_of(kLimit, euro), text_of(kLimit, euro)},
      {"one above the limit", text_of(kLimit + 1), text_of(kLimit) + kEllipsis},
      // The euro sign takes the limit's last two bytes and one beyond: it goes whole.
      {"a character straddling the limit", text_of(kLimit + 1, euro), text_of(kLimit - 2) + kEllipsis},
      {"a body's size", text_of(1'900'000), text_of(kLimit) + kEllipsis},
  };
}

// What a detector quotes of one finding: its message and explanation, and
// the evidence's texts.
struct Quoted {
  // The finding's message, in which the client text appears as the quote.
  std::string message;
  std::string explanation;
  // The texts pulled out of the finding's evidence by the row's evidence_texts, in the order that
  // projection lists them.
  Texts evidence;
  // The defaulted equality compares the fields in order and vectors element by element. A row's
  // expected findings must therefore match the order the detector returns them in, and the order
  // of the evidence texts too.
  bool operator==(const Quoted&) const = default;
};

// Ties one detector to the signals that make it quote the client text, the findings that quoting
// must give, and a way to read texts out of its evidence variant.
struct DetectorRow {
  const char* name;
  // Called once per length case, so even the detectors that count across calls start from nothing
  // in each case.
  std::function<std::shared_ptr<Detector>()> make;
  std::function<std::vector<Json>(const std::string& text)> signals;
  // The findings expected when the client's text is quoted as `q`.
  std::function<std::vector<Quoted>(const std::string& q)> expected;
  // Turns a finding's evidence into the texts to compare; built with texts_of for the detector's
  // own evidence alternative.
  std::function<Texts(const Evidence&)> evidence_texts;
};

// Adapts a lambda on one concrete evidence alternative E into a function over the whole Evidence
// variant. If a finding carries another alternative, std::get throws std::bad_variant_access and
// the test fails instead of comparing the wrong fields.
template <class E, class F>
std::function<Texts(const Evidence&)> texts_of(F f) {
  // `f` is captured by value, so the returned function stays valid after the temporary lambda
  // passed in is gone.
  return [f](const Evidence& evidence) { return f(std::get<E>(evidence)); };
}

// Each row's settings are set so the text alone fires its detector on the first call.
std::vector<DetectorRow> detector_rows() {
  return {
      {"hallucination", [] { return make_hallucination_detector("/no/such/base/folder"); },
       [](const std::string& t) { return std::vector<Json>{Json{{"file_reference", t}}}; },
       [](const std::string& q) {
         // The base folder does not exist and kHead makes every text relative, so every reference
         // is missing. The quote appears three times: in the message, the explanation and the
         // evidence.
         return std::vector<Quoted>{{"Agent referenced non-existent file: " + q, "File '" + q + "' not found", {q}}};
       },
       texts_of<evidence::Hallucination>([](const auto& e) { return Texts{e.reference}; })},
      {"stale_context", [] { return make_stale_context_detector(1, 0.9); },
       [](const std::string& t) { return std::vector<Json>{Json{{"file_path", t}}}; },
       [](const std::string& q) {
         // With a read threshold of 1, the single read already fires, which is why the count shown
         // is 1.
         return std::vector<Quoted>{
             {"File '" + q + "' read 1 times \u2014 context may be stale", "File read 1 times", {q}}};
       },
       texts_of<evidence::StaleContext>([](const auto& e) { return Texts{e.path}; })},
      {"model_mismatch", [] { return make_model_mismatch_detector(); },
       [](const std::string& t) { return std::vector<Json>{Json{{"task", t}, {"model", t}}}; },
       [](const std::string& q) {
         // The text is sent as both task and model, so the quote appears twice in the message and
         // twice in the explanation. The recommended model is the detector's own constant and is
         // expected whole, not cut.
         return std::vector<Quoted>{{"Complex task '" + q + "' assigned to cheap model " + q,
                                     "Task complexity mismatch: " + q + " on " + q,
                                     {q, "claude-sonnet-4-6"}}};
       },
       texts_of<evidence::ModelMismatch>([](const auto& e) { return Texts{e.model, e.recommended_model}; })},
      {"compliance_gap", [] { return make_compliance_gap_detector(); },
       [](const std::string& t) { return std::vector<Json>{Json{{"compliance_gap", t}}}; },
       [](const std::string& q) {
         // Any text is a non-empty gap, so every length fires.
         return std::vector<Quoted>{{"Compliance gap: " + q, "Gap detected: " + q, {q}}};
       },
       texts_of<evidence::ComplianceGap>([](const auto& e) { return Texts{e.gap}; })},
      {"resource_exhaustion", [] { return make_resource_exhaustion_detector(80.0, 90.0); },
       [](const std::string& t) { return std::vector<Json>{Json{{"resource", t}, {"usage_pct", 91}}}; },
       [](const std::string& q) { return std::vector<Quoted>{{q + " usage at 91%", q + ": 91%", {q}}}; },
       texts_of<evidence::ResourceExhaustion>([](const auto& e) { return Texts{e.resource}; })},
      {"deadlock", [] { return make_deadlock_detector(60); },
       [](const std::string& t) {
         // Each agent waits 61s on the other, past the 60 given to the detector, so the pair forms
         // a cycle. The fixed partner "b" is short, so only the client's agent name is ever cut.
         return std::vector<Json>{
             Json{{"waiting_agent", t}, {"waiting_for", "b"}, {"wait_duration_secs", 61}},
             Json{{"waiting_agent", "b"}, {"waiting_for", t}, {"wait_duration_secs", 61}}};
       },
       [](const std::string& q) {
         // The cycle is reported from each side, first from the client's agent, then from "b". The
         // order matters because Quoted vectors are compared element by element.
         return std::vector<Quoted>{{"Deadlock: " + q + "\u2194b (61s)", "Circular wait 61s", {q, "b"}},
                                    {"Deadlock: b\u2194" + q + " (61s)", "Circular wait 61s", {"b", q}}};
       },
       texts_of<evidence::Deadlock>([](const auto& e) { return e.agents; })},
      {"loop", [] { return make_loop_detector(1, 10); },
       [](const std::string& t) { return std::vector<Json>{Json{{"tool_name", t}}}; },
       [](const std::string& q) {
         // A threshold of 1 fires on one call. The message always names the 10-turn window,
         // whatever the list's length.
         return std::vector<Quoted>{{"Agent called '" + q + "' 1 times in 10 turns \u2014 possible loop",
                                     "Tool '" + q + "' called 1 times, threshold=1", {q}}};
       },
       texts_of<evidence::Loop>([](const auto& e) { return Texts{e.tool}; })},
  };
}

// Runs every detector row against every length case, each on a fresh instance, comparing every
// quoted field at once.
TEST(FindingQuotes, AClientTextIsQuotedWholeUpToTheLimitAndCutBeyondIt) {
  for (const DetectorRow& row : detector_rows()) {
    for (const LengthCase& c : length_cases()) {
      // The shared_ptr returned by make() is a temporary that lives to the end of this full
      // expression, so the detector outlives the detect_json call.
      const std::vector<Detection> found = detect_json(*row.make(), "agent", row.signals(c.text));
      std::vector<Quoted> quoted;
      for (const Detection& d : found) quoted.push_back({d.message, d.explanation, row.evidence_texts(d.evidence)});
      // Compared without printing: the texts run to megabytes.
      EXPECT_TRUE(quoted == row.expected(c.quote)) << row.name << ", " << c.name;
    }
  }
}

// Counting reads the whole text: two that share their quoted prefix are
// different files and different tools.
TEST(FindingQuotes, TextsThatShareTheirQuoteAreCountedApart) {
  // Both texts are kLimit+10 bytes long and differ only in their tails, which start past byte
  // kLimit. Their first kLimit bytes are identical filler, so both quote as `quote`.
  const std::string first = text_of(kLimit + 10, "-first");
  const std::string second = text_of(kLimit + 10, "-second");
  const std::string quote = text_of(kLimit) + kEllipsis;

  // With a threshold of 2, this call sees each full path once, so nothing fires. If reads were
  // counted by their quote, these two reads would already total 2.
  auto stale = make_stale_context_detector(2, 0.9);
  EXPECT_TRUE(detect_json(*stale, "a", {Json{{"file_path", first}}, Json{{"file_path", second}}}).empty());
  // The second read of `second` brings its own count to 2 and fires, showing the cut quote in
  // place of the full path.
  const auto again = detect_json(*stale, "a", {Json{{"file_path", second}}});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].message == "File '" + quote + "' read 2 times \u2014 context may be stale");

  // Two different full tool names, one call each, stay below a threshold of 2. Counted by quote,
  // they would reach it.
  auto loop = make_loop_detector(2, 10);
  const auto calls = detect_json(*loop, "a", {Json{{"tool_name", first}}, Json{{"tool_name", second}}});
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace morva
