/*
 * Tests the text forms and uniqueness of Uuid::new_v4. The hyphenated text must be 36 lower-case
 * hex characters, with version digit 4, a variant digit from 8 to b, and hyphens at fixed places.
 * The simple form is the same digits without hyphens. Identifiers must stay distinct over 1000
 * draws in a row, and a forked child's next identifier must differ from the parent's.
 */
#include "morva/model/uuid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

namespace morva {
namespace {

TEST(Uuid, IsVersionFourLowerCaseHyphenated) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string text = Uuid::new_v4().to_string();
    ASSERT_EQ(text.size(), 36u) << text;
    EXPECT_EQ(text[14], '4') << text;
    // Index 19 holds the variant digit, which can only be 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    for (std::size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[pos], '-') << text;
    EXPECT_EQ(text.find_first_of("ABCDEF"), std::string::npos) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, SimpleFormIsTheHyphenatedFormWithoutHyphens) {
  Uuid id = Uuid::new_v4();
  std::string hyphenated = id.to_string();
  std::erase(hyphenated, '-');
  EXPECT_EQ(id.to_simple(), hyphenated);
}

TEST(Uuid, EveryIdentifierIsNewAcrossRefillsAndInAForkedChild) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(Uuid::new_v4().to_string()).second) << i;
  // The child's next identifier must not be the one the parent makes next
  // from the bytes it drew ahead.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // The pipe carries the child's raw bytes back to the parent so the two identifiers can be
  // compared.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child ends with _exit, so it runs no exit handlers and no test-framework teardown
    // inherited from the parent. Its exit code tells whether every byte was written.
    const Uuid id = Uuid::new_v4();
    const ssize_t written = ::write(pipe_ends[1], id.bytes.data(), id.bytes.size());
    ::_exit(written == static_cast<ssize_t>(id.bytes.size()) ? 0 : 1);
  }
  const Uuid parent_id = Uuid::new_v4();
  Uuid child_id;
  // The read blocks until the child has written, and it must return exactly the identifier's size
  // in bytes.
  ASSERT_EQ(::read(pipe_ends[0], child_id.bytes.data(), child_id.bytes.size()),
            static_cast<ssize_t>(child_id.bytes.size()));
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  EXPECT_NE(child_id, parent_id);
}

}  // namespace
}  // namespace morva
