// Cost of one pass of the fixed session rules over a full session (1,000 kept
// events, the last 20 of them tool results), by the kind of tool output.
//
// The credential scan looks at each of the 20 outputs on every pass. Pure
// ASCII output (most of it) is searched in one pass with its letters folded
// on the fly; any other character sends the whole output through the full
// Unicode lower-casing first. Printed side by side in one run, per output
// size: a whole pass over ASCII and over Unicode output, and the search of
// the 20 outputs alone, one-pass against the plain form (lower-case the whole
// text, then one search per pattern). Expected: the one-pass search at most
// a third of the plain one and the ASCII pass at most half of the Unicode one,
// from 330 bytes on, all growing about linearly with the size.
//
// Usage: session_rules_bench [output bytes...]   (default 2 330 4096 262144)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ingest/credential_scan.h"
#include "ingest/session_rules.h"
#include "morva/model/unicode.h"

namespace {

using morva::server::Session;

// 980 alternating tool starts and ends of changing tools (no loop), then 20
// tool results whose content is `output`.
Session full_session(const std::string& output) {
  Session session = Session::create("bench", "task", "claude-code", "claude-code");
  const char* tools[] = {"Read", "Edit", "Bash", "Grep", "Glob"};
  for (int i = 0; i < 980; ++i) {
    const std::string tool = tools[(i / 2) % 5];
    if (i % 2 == 0) {
      session.events.push_back(morva::events::ToolCallStart{
          "root", tool, morva::Json{{"command", "npm test"}}, morva::Timestamp::now()});
    } else {
      morva::ToolResult result;
      result.content = "ok";
      session.events.push_back(
          morva::events::ToolCallEnd{"root", tool, std::move(result), morva::Timestamp::now()});
    }
  }
  for (int i = 0; i < 20; ++i) {
    morva::ToolResult result;
    result.content = output;
    session.events.push_back(morva::events::ToolCallEnd{"root", i % 2 ? "Read" : "Bash",
                                                        std::move(result), morva::Timestamp::now()});
  }
  return session;
}

std::string output_of(std::size_t bytes, bool unicode) {
  std::string text;
  const std::string line = "src/parser.js:42: expected Token but found EOF (test 17 of 120)\n";
  while (text.size() < bytes) text += line;
  text.resize(bytes);
  if (unicode) text.replace(0, 2, "\u00e9");  // one two-byte character, same length
  return text;
}

// Microseconds per call of `work`, repeated until the total is measurable.
template <class Work>
double us_per_call(Work work) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kMinTotal = std::chrono::milliseconds(300);
  std::size_t calls = 0, findings = 0;
  const auto start = Clock::now();
  do {
    findings += work();
    ++calls;
  } while (Clock::now() - start < kMinTotal);
  if (findings != 0) std::fprintf(stderr, "unexpected findings\n");
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
}

double us_per_pass(const Session& session) {
  return us_per_call([&] { return morva::server::analyze_session_rules(session).detections.size(); });
}

// The 20 outputs searched the plain way.
std::size_t plain_search(const std::string& output) {
  std::size_t found = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string lowered = morva::to_lower_full(output);
    for (const auto& row : morva::server::kCredentialRows) {
      found += lowered.find(row.pattern) != std::string::npos;
    }
  }
  return found;
}

std::size_t one_pass_search(const std::string& output) {
  std::size_t found = 0;
  for (int i = 0; i < 20; ++i) found += morva::server::matching_credential_rows(output).count();
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {2, 330, 4096, 262144};
  std::printf("%8s | %10s %10s %6s | %10s %10s %6s\n", "bytes", "pass ASCII", "Unicode", "ratio",
              "one-pass", "plain", "ratio");
  for (std::size_t bytes : sizes) {
    const std::string ascii_output = output_of(bytes, false);
    const double ascii = us_per_pass(full_session(ascii_output));
    const double unicode = us_per_pass(full_session(output_of(bytes, true)));
    const double one_pass = us_per_call([&] { return one_pass_search(ascii_output); });
    const double plain = us_per_call([&] { return plain_search(ascii_output); });
    std::printf("%8zu | %10.1f %10.1f %6.2f | %10.1f %10.1f %6.2f\n", bytes, ascii, unicode,
                ascii / unicode, one_pass, plain, one_pass / plain);
  }
  std::printf("(microseconds per pass of the rules, and per search of the 20 outputs)\n");
  return 0;
}
