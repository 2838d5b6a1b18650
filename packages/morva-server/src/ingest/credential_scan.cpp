/*
 * Holds the credential rows in the order they are tried and answers which of them occur in a text.
 * The pattern column is copied at compile time into one FoldedPatterns set, so a single call scans
 * the content once for all sixteen rows.
 */
#include "ingest/credential_scan.h"

#include "morva/model/folded_patterns.h"

namespace morva::server {

constexpr std::array<CredentialRow, kCredentialRowCount> kCredentialRows{{
    {"sk-", "OpenAI API key"},
    {"api_key=", "API key assignment"},
    {"api_key:", "API key in config"},
    {"bearer ", "Bearer token in header"},
    {"password=", "Password assignment"},
    {"password:", "Password in config"},
    {"passwd=", "Password in config"},
    {"-----begin rsa private key", "Private key"},
    {"-----begin openssh private key", "SSH private key"},
    {"ghp_", "GitHub PAT"},
    {"xoxb-", "Slack bot token"},
    {"xoxp-", "Slack user token"},
    {"akia", "AWS access key"},
    {"secret_key=", "Secret key assignment"},
    {"secret_key:", "Secret key in config"},
    {"access_token=", "Access token in output"},
}};

namespace {

// Copies only the pattern column and keeps each row's index, so bit i of a search result still
// names row i of kCredentialRows.
constexpr std::array<std::string_view, kCredentialRowCount> patterns_of(
    const std::array<CredentialRow, kCredentialRowCount>& rows) {
  std::array<std::string_view, kCredentialRowCount> patterns{};
  for (std::size_t i = 0; i < rows.size(); ++i) patterns[i] = rows[i].pattern;
  return patterns;
}

constexpr FoldedPatterns kCredentialPatterns{patterns_of(kCredentialRows)};

}  // namespace

std::bitset<kCredentialRowCount> matching_credential_rows(std::string_view content) {
  // The set is built once as a constant, so a call does no setup before it searches.
  return kCredentialPatterns.find_in(content);
}

}  // namespace morva::server
