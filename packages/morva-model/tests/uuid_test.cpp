#include "morva/model/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace morva {
namespace {

TEST(Uuid, IsVersionFourLowerCaseHyphenated) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string text = Uuid::new_v4().to_string();
    ASSERT_EQ(text.size(), 36u) << text;
    EXPECT_EQ(text[14], '4') << text;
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

}  // namespace
}  // namespace morva
