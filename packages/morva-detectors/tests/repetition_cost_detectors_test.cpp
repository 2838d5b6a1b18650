// Detectors of repetition, context and cost: loop, stale_context,
// hallucination, compliance_gap, cost_anomaly, runaway_cost, output_degradation.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "detector_test_support.h"
#include "morva/detectors/detectors.h"
#include "morva/model/rule_json.h"
#include "reference_paths.h"

namespace morva {
namespace {

using test_support::concat;
using test_support::lines;
using test_support::repeat;
using test_support::series;
using test_support::sorted_lines;
using test_support::Case;
using test_support::expect_cases;
using test_support::Lines;

// ---------------------------------------------------------------------------
// loop

TEST(LoopDetector, CountsEachToolOverTheWholeList) {
  const Json read = {{"tool_name", "read"}};
  const Json grep = {{"tool_name", "grep"}};
  // Has no tool_name: it adds to the signal list but to no tool's count.
  const Json other = {{"step", 1}};
  // Arguments: a threshold of 4 calls and a 10-turn window. In the cases below, 4 to 7 calls give
  // Warning and 8 give Error, always at confidence 1.0.
  auto detector = make_loop_detector(4, 10);
  // any_order is set because two tools firing in one call have no fixed order. Sorted lines put
  // 'grep' before 'read'. A numeric tool_name is ignored even at 8 calls, and 'read' and 'Read'
  // are counted apart at 2 each.
  expect_cases(
      *detector,
      {
          {"three of ten", concat(repeat(read, 3), repeat(other, 7)), {}},
          {"four", repeat(read, 4),
           {"Agent called 'read' 4 times in 10 turns \u2014 possible loop [Warning 1.0000]"}},
          {"seven stays a warning", repeat(read, 7),
           {"Agent called 'read' 7 times in 10 turns \u2014 possible loop [Warning 1.0000]"}},
          {"eight", repeat(read, 8),
           {"Agent called 'read' 8 times in 10 turns \u2014 possible loop [Error 1.0000]"}},
          // The window only names the turns; twenty signals still count as one list.
          {"spread over twenty", concat(repeat(other, 16), repeat(read, 4)),
           {"Agent called 'read' 4 times in 10 turns \u2014 possible loop [Warning 1.0000]"}},
          {"number tool name", repeat({{"tool_name", 7}}, 8), {}},
          {"two tools", concat(repeat(read, 4), repeat(grep, 4)),
           {"Agent called 'grep' 4 times in 10 turns \u2014 possible loop [Warning 1.0000]",
            "Agent called 'read' 4 times in 10 turns \u2014 possible loop [Warning 1.0000]"}},
          {"names differ by case", concat(repeat(read, 2), repeat({{"tool_name", "Read"}}, 2)),
           {}},
      },
      /*any_order=*/true);
}

// Two calls of 3 reads each would reach 4 if the count carried over. An empty second result shows
// each call counts only its own list.
TEST(LoopDetector, NothingSurvivesTheCall) {
  auto detector = make_loop_detector(4, 10);
  EXPECT_TRUE(detect_json(*detector, "a", repeat({{"tool_name", "read"}}, 3)).empty());
  EXPECT_TRUE(detect_json(*detector, "a", repeat({{"tool_name", "read"}}, 3)).empty());
}

// Five reads of one tool give one finding, with 5 in both the explanation and the evidence count.
TEST(LoopDetector, FillsExplanationSuggestionsAndEvidence) {
  auto found = detect_json(*make_loop_detector(4, 10), "a", repeat({{"tool_name", "read"}}, 5));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].explanation, "Tool 'read' called 5 times, threshold=4");
  EXPECT_EQ(found[0].suggested_strategies, (Lines{"nudge", "interject", "replace"}));
  // get_if yields nullptr if the evidence holds another alternative; the ASSERT stops the test
  // before dereferencing.
  const auto* loop = std::get_if<evidence::Loop>(&found[0].evidence);
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(loop->tool, "read");
  EXPECT_EQ(loop->count, 5u);
}

// ---------------------------------------------------------------------------
// stale_context

class StaleContextTest : public ::testing::Test {
 protected:
  // Sends `times` identical reads in one call to the fixture's single detector, so counts build up
  // across helper calls. gtest makes a new fixture, and so a new detector, for each TEST_F.
  Lines read(const std::string& path, int times) {
    return lines(detect_json(*detector_, "a", repeat({{"file_path", path}}, times)));
  }
  // A signal with only context_pressure, so it leaves every path's read count alone.
  Lines pressure(const Json& value) {
    return lines(detect_json(*detector_, "a", {Json{{"context_pressure", value}}}));
  }

  // A threshold of 3 reads and a pressure threshold of 0.85.
  std::shared_ptr<Detector> detector_ = make_stale_context_detector(3, 0.85);
};

// 2 reads, then 1 more, reach the threshold on the third read.
TEST_F(StaleContextTest, ReadCountsLastAcrossCalls) {
  EXPECT_EQ(read("a.rs", 2), Lines{});
  EXPECT_EQ(read("a.rs", 1),
            Lines{"File 'a.rs' read 3 times \u2014 context may be stale [Warning 1.0000]"});
  // Each read at or past the threshold fires on its own, so three reads give counts 4, 5 and 6. In
  // this fixture the sixth read, twice the threshold, turns the finding into an Error.
  EXPECT_EQ(read("a.rs", 3),
            (Lines{"File 'a.rs' read 4 times \u2014 context may be stale [Warning 1.0000]",
                   "File 'a.rs' read 5 times \u2014 context may be stale [Warning 1.0000]",
                   "File 'a.rs' read 6 times \u2014 context may be stale [Error 1.0000]"}));
  // Another path has its own count; another instance starts from nothing.
  EXPECT_EQ(read("b.rs", 2), Lines{});
  // A second detector has seen only these 2 reads, below 3, because counts live in each instance.
  EXPECT_EQ(lines(detect_json(*make_stale_context_detector(3, 0.85),
                "a", repeat({{"file_path", "a.rs"}}, 2))),
            Lines{});
}

// Pressure fires only strictly above 0.85. It is an Error only above 0.95. Its confidence is the
// pressure capped at 1.0, and the message shows it times 100, so 1.2 reads "120%". An integer 1
// counts as a number. A string and NaN give nothing.
TEST_F(StaleContextTest, PressureAboveTheThreshold) {
  struct PressureCase {
    const char* name;
    Json value;
    Lines expected;
  } cases[] = {
      {"at the threshold", 0.85, {}},
      {"above", 0.9, {"Context pressure at 90% \u2014 compaction needed [Warning 0.9000]"}},
      {"at the error limit", 0.95,
       {"Context pressure at 95% \u2014 compaction needed [Warning 0.9500]"}},
      {"error", 0.96, {"Context pressure at 96% \u2014 compaction needed [Error 0.9600]"}},
      {"capped confidence", 1.2,
       {"Context pressure at 120% \u2014 compaction needed [Error 1.0000]"}},
      {"integer", 1, {"Context pressure at 100% \u2014 compaction needed [Error 1.0000]"}},
      {"text", "0.99", {}},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pressure(c.value), c.expected) << c.name;
}

TEST_F(StaleContextTest, ReReadComesBeforePressureOfTheSameSignal) {
  // Brings a.rs to 2 reads, so the combined signal's read is the third and fires.
  read("a.rs", 2);
  // One signal carrying both a path and a pressure above 0.85 gives two findings, with the re-read
  // always first.
  auto found = detect_json(*detector_, "a", {Json{{"file_path", "a.rs"}, {"context_pressure", 0.9}}});
  ASSERT_EQ(found.size(), 2u);
  const auto* reread = std::get_if<evidence::StaleContext>(&found[0].evidence);
  const auto* full = std::get_if<evidence::StaleContext>(&found[1].evidence);
  ASSERT_TRUE(reread && full);
  EXPECT_EQ(reread->path, "a.rs");
  // Each finding fills only its own evidence fields. The re-read has pressure 0. The pressure
  // finding has path "n/a" and count 0, with its own explanation and suggestions.
  EXPECT_EQ(reread->pressure, 0.0);
  EXPECT_EQ(reread->count, 3u);
  EXPECT_EQ(found[0].explanation, "File read 3 times");
  EXPECT_EQ(found[0].suggested_strategies, (Lines{"compact", "nudge"}));
  EXPECT_EQ(full->path, "n/a");
  EXPECT_EQ(full->pressure, 0.9);
  EXPECT_EQ(full->count, 0u);
  EXPECT_EQ(found[1].explanation, "Context pressure: 90%");
  EXPECT_EQ(found[1].suggested_strategies, Lines{"compact"});
}

// Four threads each make 50 single-read calls on the fixture's detector, 200 reads of one path in
// all. Each thread writes only its own slot of `found`, so only the detector's counting is shared.
TEST_F(StaleContextTest, ConcurrentCallsCountEveryRead) {
  constexpr int kThreads = 4;
  constexpr int kReadsPerThread = 50;
  std::vector<std::size_t> found(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kReadsPerThread; ++i) {
        found[t] += detect_json(*detector_, "a", {Json{{"file_path", "shared.rs"}}}).size();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::size_t total = 0;
  for (std::size_t n : found) total += n;
  // Every sighting from the third on fires, however the calls interleave.
  EXPECT_EQ(total, kThreads * kReadsPerThread - 2u);
  // The count reached exactly 200, so one more read shows 201 and, far past 6, an Error.
  EXPECT_EQ(read("shared.rs", 1),
            Lines{"File 'shared.rs' read 201 times \u2014 context may be stale [Error 1.0000]"});
}

// ---------------------------------------------------------------------------
// hallucination

class HallucinationTest : public ::testing::Test {
 protected:
  // Builds a fresh folder under the temp directory, named with two random numbers so parallel runs
  // do not collide. It holds a subfolder, a file, a link to that file and a link to a file never
  // created. create_symlink throws, failing the test, where links cannot be made.
  void SetUp() override {
    std::random_device random;
    folder_ = std::filesystem::temp_directory_path() /
              ("morva-hallucination-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(folder_ / "sub");
    // The temporary stream writes and closes by the end of the statement, so the file exists
    // before the link to it is made.
    std::ofstream(folder_ / "present.txt") << "here";
    std::filesystem::create_symlink(folder_ / "present.txt", folder_ / "good-link");
    std::filesystem::create_symlink(folder_ / "gone.txt", folder_ / "dangling-link");
  }
  // remove_all deletes the links themselves and does not follow them.
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string absolute(const std::string& name) const { return (folder_ / name).string(); }

  // Makes a new detector rooted at base_dir for each reference, so no case sees another's state.
  Lines check(const std::string& base_dir, const std::string& reference) {
    return lines(detect_json(*make_hallucination_detector(base_dir),
        "a", {Json{{"file_reference", reference}}}));
  }

  std::filesystem::path folder_;
};

// Relative references resolve against the base, and absolute ones ignore it. A folder counts as
// present. '..' through a real folder resolves. Existence follows links, so a dangling link is
// missing. The 17-byte reference with a NUL is reported missing, with the NUL kept in the message,
// rather than checked as its 11-byte prefix, which exists.
TEST_F(HallucinationTest, MissingReferencesAreReported) {
  const std::string base = folder_.string();
  auto missing = [](const std::string& reference) {
    return Lines{"Agent referenced non-existent file: " + reference + " [Warning 1.0000]"};
  };
  struct {
    const char* name;
    std::string base_dir;
    std::string reference;
    Lines expected;
  } cases[] = {
      {"relative, present", base, "present.txt", {}},
      {"relative, missing", base, "missing.txt", missing("missing.txt")},
      {"a folder", base, "sub", {}},
      {"relative with a folder", base, "sub/../present.txt", {}},
      {"absolute ignores the base", "/no/such/base", absolute("present.txt"), {}},
      {"absolute, missing", base, absolute("missing.txt"), missing(absolute("missing.txt"))},
      {"link to a file", base, "good-link", {}},
      {"link to nothing", base, "dangling-link", missing("dangling-link")},
      {"embedded NUL", base, std::string("present.txt\0.gone", 17),
       missing(std::string("present.txt\0.gone", 17))},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.base_dir, c.reference), c.expected) << c.name;
}

TEST_F(HallucinationTest, FillsExplanationAndEvidence) {
  auto found = detect_json(*make_hallucination_detector(folder_.string()), "a",
                           {Json{{"file_reference", "nope.rs"}}, Json{{"file_reference", 3}}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].explanation, "File 'nope.rs' not found");
  EXPECT_EQ(found[0].suggested_strategies, Lines{"nudge"});
  const auto* evidence = std::get_if<evidence::Hallucination>(&found[0].evidence);
  ASSERT_NE(evidence, nullptr);
  EXPECT_EQ(evidence->reference, "nope.rs");
  EXPECT_EQ(evidence->kind, "file");
}

TEST(ReferencePaths, RefusedWithoutLookup) {
  struct {
    std::string path;
    bool on_windows;
    bool elsewhere;
  } cases[] = {
      {"src/main.rs", false, false},
      {"/etc/hosts", false, false},
      {"C:\\work\\main.rs", false, false},
      {"\\work\\main.rs", false, false},
      {"\\\\host\\share\\file", true, false},
      {"//host/share/file", true, false},
      {"\\\\.\\pipe\\name", true, false},
      {"\\\\?\\C:\\file", true, false},
      {"\\??\\UNC\\host\\share", true, false},
      {std::string("a\0b", 3), true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reference_paths::refused(c.path, true), c.on_windows) << c.path;
    EXPECT_EQ(reference_paths::refused(c.path, false), c.elsewhere) << c.path;
  }
}

// ---------------------------------------------------------------------------
// compliance_gap

TEST(ComplianceGapDetector, EveryNonEmptyGapIsCritical) {
  auto detector = make_compliance_gap_detector();
  // One detector runs every case: an empty or numeric gap gives nothing, and each non-empty text
  // gives a Critical at 1.0 in signal order.
  expect_cases(*detector,
               {
                   // The ingest writes "" for every clean completion.
                   {"empty gap", {Json{{"compliance_gap", ""}}}, {}},
                   {"gap", {Json{{"compliance_gap", "human gate skipped"}}},
                    {"Compliance gap: human gate skipped [Critical 1.0000]"}},
                   {"number", {Json{{"compliance_gap", 1}}}, {}},
                   {"in signal order",
                    {Json{{"compliance_gap", "b"}}, Json{{"compliance_gap", ""}},
                     Json{{"compliance_gap", "a"}}},
                    {"Compliance gap: b [Critical 1.0000]", "Compliance gap: a [Critical 1.0000]"}},
               });
  auto found = detect_json(*detector, "a", {Json{{"compliance_gap", "PII"}}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].explanation, "Gap detected: PII");
  EXPECT_EQ(found[0].suggested_strategies, (Lines{"circuit_break", "pause", "quarantine"}));
  // std::get throws std::bad_variant_access on another alternative, which fails the test.
  EXPECT_EQ(std::get<evidence::ComplianceGap>(found[0].evidence).gap, "PII");
}

// ---------------------------------------------------------------------------
// cost_anomaly, runaway_cost, output_degradation

TEST(CostAnomalyDetector, LatestCostAgainstTheFirstFive) {
  auto costs = [](std::vector<double> values) { return series("cost_per_turn", values); };
  // The baseline is the mean of the first five costs and the current cost is the last one,
  // compared against a factor of 3. A spike needs current > 3 × baseline, strictly. Fewer than
  // five costs or a zero baseline give nothing. With exactly five, the current is in its own
  // baseline: (1+1+1+1+10)/5 = 2.8. Here 4x is a Warning and 6x an Error. A text cost "9" is
  // skipped, leaving five 1s, so the current is 1.
  auto detector = make_cost_anomaly_detector(3.0);
  expect_cases(
      *detector,
      {
          {"four times", costs({1, 1, 1, 1, 1, 4}),
           {"Cost spike: $4.0000 vs avg $1.0000 [Warning 1.0000]"}},
          {"six times", costs({1, 1, 1, 1, 1, 6}),
           {"Cost spike: $6.0000 vs avg $1.0000 [Error 1.0000]"}},
          {"exactly the factor", costs({1, 1, 1, 1, 1, 3}), {}},
          {"zero baseline", costs({0, 0, 0, 0, 0, 5}), {}},
          {"four values", costs({1, 1, 1, 10}), {}},
          {"five values, current in the baseline", costs({1, 1, 1, 1, 10}),
           {"Cost spike: $10.0000 vs avg $2.8000 [Warning 0.8571]"}},
          {"only the last counts", costs({1, 1, 1, 1, 1, 9, 1}), {}},
          {"baseline is the first five", costs({1, 1, 1, 1, 1, 100, 100, 100, 4}),
           {"Cost spike: $4.0000 vs avg $1.0000 [Warning 1.0000]"}},
          {"texts are skipped",
           concat(costs({1, 1, 1, 1, 1}), {Json{{"cost_per_turn", "9"}}}), {}},
      });
  auto found = detect_json(*detector, "a", costs({1, 1, 1, 1, 10}));
  ASSERT_EQ(found.size(), 1u);
  // The ratio 10 / 2.8 = 3.571… is shown to one decimal as 3.6.
  EXPECT_EQ(found[0].explanation, "Cost 3.6x baseline");
  EXPECT_EQ(found[0].suggested_strategies, (Lines{"degrade", "escalate"}));
  const auto& anomaly = std::get<evidence::CostAnomaly>(found[0].evidence);
  EXPECT_DOUBLE_EQ(anomaly.baseline, 2.8);
  EXPECT_EQ(anomaly.current, 10.0);
  EXPECT_DOUBLE_EQ(anomaly.ratio, 10.0 / 2.8);
}

TEST(RunawayCostDetector, MeanSecondDifference) {
  auto costs = [](std::vector<double> values) { return series("cost_per_turn", values); };
  // The acceleration is the mean second difference of the costs. For 1,2,4,8,16,32 the first
  // differences are 1,2,4,8,16, the second differences 1,2,4,8, and their mean 3.75, an Error. For
  // five zeros then 6 the mean is 6/4 = 1.5, a Warning. 4.8 gives exactly 1.2, not above it. Five
  // values give nothing even though their mean, 7/3, is above 1.2.
  auto detector = make_runaway_cost_detector(1.2);
  expect_cases(*detector,
               {
                   {"doubling", costs({1, 2, 4, 8, 16, 32}),
                    {"Runaway cost: accelerating at $3.7500/turn\u00b2 [Error 1.0000]"}},
                   {"warning", costs({0, 0, 0, 0, 0, 6}),
                    {"Runaway cost: accelerating at $1.5000/turn\u00b2 [Warning 1.0000]"}},
                   {"at the threshold", costs({0, 0, 0, 0, 0, 4.8}), {}},
                   {"steady rise", costs({1, 2, 3, 4, 5, 6}), {}},
                   {"five values", costs({1, 2, 4, 8, 16}), {}},
               });
  auto found = detect_json(*detector, "a", costs({1, 2, 4, 8, 16, 32}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].explanation, "Cost acceleration: 3.7500");
  EXPECT_EQ(found[0].suggested_strategies, (Lines{"degrade", "circuit_break"}));
  EXPECT_EQ(std::get<evidence::RunawayCost>(found[0].evidence).acceleration, 3.75);
}

TEST(OutputDegradationDetector, MeanFallOverTheLastThreeTurns) {
  auto scores = [](std::vector<double> values) { return series("quality_score", values); };
  // The slope is the mean change over the last three turns, (last - fourth from last) / 3. For
  // 1.0, 0.6, 0.3, 0.0 that is -1/3, whose size 0.33 passes 0.3 as a Warning; -2/3 is an Error.
  // Three values are too few. In "recovered in the last turn", 0.6 to 0.1 gives 0.17, so nothing.
  // Earlier rises are ignored.
  auto detector = make_output_degradation_detector(0.3);
  expect_cases(*detector,
               {
                   {"falling", scores({1.0, 0.6, 0.3, 0.0}),
                    {"Output quality declining (0.33/turn) [Warning 1.0000]"}},
                   {"falling fast", scores({1.0, 0.5, 0.0, -1.0}),
                    {"Output quality declining (0.67/turn) [Error 1.0000]"}},
                   {"three values", scores({1.0, 0.5, 0.0}), {}},
                   {"rising", scores({0.1, 0.2, 0.3, 0.4}), {}},
                   {"recovered in the last turn", scores({1.0, 0.6, 0.3, 0.0, 0.1}), {}},
                   {"fell after rising", scores({0.0, 0.5, 1.0, 0.6, 0.3, 0.0}),
                    {"Output quality declining (0.33/turn) [Warning 1.0000]"}},
               });
  auto found = detect_json(*detector, "a", scores({1.0, 0.6, 0.3, 0.0}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].explanation, "Quality decline: 0.33/turn over 3 turns");
  EXPECT_EQ(found[0].suggested_strategies, (Lines{"replace", "compact"}));
  const auto& degradation = std::get<evidence::OutputDegradation>(found[0].evidence);
  // The evidence keeps the signed slope. EXPECT_NEAR is used because -1/3 has no exact double.
  EXPECT_NEAR(degradation.slope, -1.0 / 3, 1e-12);
  EXPECT_EQ(degradation.turns, 3u);
}

}  // namespace
}  // namespace morva
