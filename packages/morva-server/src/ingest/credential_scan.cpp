#include "ingest/credential_scan.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "morva/model/unicode.h"

namespace morva::server {

const std::array<CredentialRow, kCredentialRowCount> kCredentialRows{{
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

constexpr unsigned char fold(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// For each byte, the rows whose pattern starts with it (most bytes start none).
struct FirstByteRows {
  std::array<std::vector<std::uint8_t>, 256> rows;
  FirstByteRows() {
    for (std::size_t i = 0; i < kCredentialRows.size(); ++i) {
      rows[static_cast<unsigned char>(kCredentialRows[i].pattern[0])].push_back(
          static_cast<std::uint8_t>(i));
    }
  }
};

const FirstByteRows& first_byte_rows() {
  static const FirstByteRows table;
  return table;
}

bool folded_equal(std::string_view text, std::size_t at, std::string_view pattern) {
  if (text.size() - at < pattern.size()) return false;
  for (std::size_t k = 1; k < pattern.size(); ++k) {
    if (fold(static_cast<unsigned char>(text[at + k])) != static_cast<unsigned char>(pattern[k])) {
      return false;
    }
  }
  return true;
}

// Every pattern is ASCII and lower case, so folding ASCII letters on the fly
// matches exactly what lower-casing the whole text would, as long as the text
// is ASCII (or was lower-cased by the Unicode rules already).
std::bitset<kCredentialRowCount> scan_folded(std::string_view text) {
  const FirstByteRows& index = first_byte_rows();
  std::bitset<kCredentialRowCount> found;
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (std::uint8_t row : index.rows[fold(static_cast<unsigned char>(text[i]))]) {
      if (!found[row] && folded_equal(text, i, kCredentialRows[row].pattern)) found.set(row);
    }
    if (found.all()) break;
  }
  return found;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::bitset<kCredentialRowCount> matching_credential_rows(std::string_view content) {
  if (is_ascii(content)) return scan_folded(content);
  // Other characters can lower-case into ASCII (U+212A KELVIN SIGN is k), so
  // such output takes the full mapping first.
  return scan_folded(to_lower_full(content));
}

}  // namespace morva::server
