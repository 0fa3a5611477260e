// The console's word splitter: quotes group, nothing is expanded.
#include "commands/shell_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oska::commands {
namespace {

using Words = std::vector<std::string>;

// Adjacent quoted pieces join into one word ('it''s' gives its); in double quotes a backslash
// escapes only quote and backslash, single quotes keep it literally; $, ~, globs, ;, | and
// backticks stay as typed; empty quotes give an empty word.
TEST(SplitShellWords, GroupsLikeAShellAndExpandsNothing) {
  struct Case {
    const char* line;
    Words words;
  };
  const Case cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"get foo", {"get", "foo"}},
      {"  set   a    b  ", {"set", "a", "b"}},
      {"set 'a b' \"c d\"", {"set", "a b", "c d"}},
      {"set k 'it''s'", {"set", "k", "its"}},
      {"set k \"say \\\"hi\\\" \\\\ \\n\"", {"set", "k", "say \"hi\" \\ \\n"}},
      {"set k 'back\\slash'", {"set", "k", "back\\slash"}},
      {"set a\\ b c", {"set", "a b", "c"}},
      {"set '' x", {"set", "", "x"}},
      {"set k \"\"", {"set", "k", ""}},
      {"get pre'fix'\"ed\"", {"get", "prefixed"}},
      {"set $HOME ~ *.db", {"set", "$HOME", "~", "*.db"}},
      {"set a;b c|d >e", {"set", "a;b", "c|d", ">e"}},
      {"set \"$(rm -rf x)\" `id`", {"set", "$(rm -rf x)", "`id`"}},
      {"get 键 值", {"get", "键", "值"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto words = SplitShellWords(c.line);
    // ASSERT stops the case before the failed result is dereferenced.
    ASSERT_TRUE(words.ok()) << words.error().text();
    EXPECT_EQ(*words, c.words);
  }
}

// An unclosed quote or a trailing backslash fails, including an escaped quote that leaves the
// double quote open.
TEST(SplitShellWords, UnfinishedQuotesAndEscapesAreErrors) {
  for (const char* line : {"set 'a", "set \"a", "set a\\", "get \"a\\\""}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(SplitShellWords(line).ok());
  }
}

}  // namespace
}  // namespace oska::commands
