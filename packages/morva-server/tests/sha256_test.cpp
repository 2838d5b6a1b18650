/*
 * Checks sha256_hex against a table of inputs paired with their expected lowercase hex digests.
 * The loop uses EXPECT, so a failing row is reported by its name and the other rows still run.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace morva::server {
namespace {

// Published test vectors, with the lengths where padding changes shape.
TEST(Sha256, KnownDigests) {
  // input is a std::string, not a const char*, so a row can hold embedded NUL bytes or a large
  // generated input; name only labels a failure.
  struct Case {
    const char* name;
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks of padding", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"a million a", std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // A NUL byte does not end the input.
      {"bytes that are not text", std::string("\x00\xff", 2),
       "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  // The digest is compared as text, so a match needs exactly these 64 lowercase hex characters,
  // with no prefix or separators.
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.input), c.digest) << c.name;
}

}  // namespace
}  // namespace morva::server
