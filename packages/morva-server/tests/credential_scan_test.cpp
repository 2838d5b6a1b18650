// The one-pass credential search equals the plain one (lower-case the whole
// output by the Unicode rules, then look for each pattern) on explicit edge
// cases and on a seeded random table.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ingest/credential_scan.h"
#include "morva/model/unicode.h"

namespace morva::server {
namespace {

std::bitset<kCredentialRowCount> plain_scan(std::string_view content) {
  const std::string lowered = to_lower_full(content);
  std::bitset<kCredentialRowCount> found;
  for (std::size_t i = 0; i < kCredentialRowCount; ++i) {
    found[i] = lowered.find(kCredentialRows[i].pattern) != std::string::npos;
  }
  return found;
}

std::string random_case(std::string_view text, std::mt19937& random) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z' && random() % 2) c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

TEST(CredentialScan, EdgeCases) {
  struct Case {
    std::string content;
    std::vector<std::size_t> rows;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"passwor", {}},
      {"password", {}},
      {"ppassword=", {4}},
      {"xoxoxb-", {10}},
      {"ssk-", {0}},
      {"end with api_key:", {2}},
      {"API_KEY=1 PASSWORD: 2 passwd=3", {1, 5, 6}},
      {"-----BEGIN RSA PRIVATE KE", {}},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", {8}},
      {"A\u212AIA", {12}},                 // KELVIN SIGN lower-cases to k
      {"SECRET_KEY=\u00e9", {13}},         // non-ASCII elsewhere in the output
      {"pass\u0130word=", {}},              // U+0130 becomes i + U+0307
      {"bearer\ttoken", {}},
      {std::string("sk\0-", 4), {}},
  };
  for (const Case& c : cases) {
    std::bitset<kCredentialRowCount> expected;
    for (std::size_t row : c.rows) expected.set(row);
    EXPECT_EQ(matching_credential_rows(c.content), expected) << c.content;
    EXPECT_EQ(plain_scan(c.content), expected) << c.content;
  }
}

TEST(CredentialScan, EqualsThePlainScanOnASeededRandomTable) {
  std::mt19937 random(20261212);
  std::vector<std::string> pieces = {"a", "k", "s", "x", "o", "-", "_", "=", ":", " ", "\n", "e",
                                     "y", "p", "w", "\u00e9", "\u212A", "\u0130", "\u00df",
                                     "\u03a3", "\xff"};
  for (const CredentialRow& row : kCredentialRows) {
    pieces.emplace_back(row.pattern);
    pieces.emplace_back(row.pattern.substr(0, row.pattern.size() - 1));  // one short
  }
  int with_findings = 0;
  for (int n = 0; n < 5000; ++n) {
    std::string content;
    const int count = static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) content += random_case(pieces[random() % pieces.size()], random);
    const auto expected = plain_scan(content);
    if (expected.any()) ++with_findings;
    ASSERT_EQ(matching_credential_rows(content), expected) << content;
  }
  // The table exercises both outcomes.
  EXPECT_GT(with_findings, 500);
  EXPECT_LT(with_findings, 4900);
}

}  // namespace
}  // namespace morva::server
