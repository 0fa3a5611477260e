/*
 * Scans the line once, left to right, building the current word in a buffer and pushing it at each
 * blank outside quotes and at the end; quotes and escapes only change what is appended, so `a'b
 * c'd` is the one word `ab cd`.
 */
#include "commands/shell_words.h"

namespace oska::commands {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

base::Result<std::vector<std::string>> SplitShellWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // A word exists once anything, even an empty pair of quotes, was seen since the last blank.
  bool in_word = false;
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (IsBlank(c)) {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has unspecified contents, so the buffer is emptied before the next
      // word starts.
      word.clear();
      in_word = false;
      ++i;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (i + 1 >= line.size()) return base::Error("unfinished escape at the end of the line");
      word += line[i + 1];
      i += 2;
    } else if (c == '\'') {
      const std::size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return base::Error("unclosed single quote");
      word.append(line.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        const char d = line[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < line.size()) {
          const char next = line[i + 1];
          if (next == '"' || next == '\\' || next == '$' || next == '`') {
            word += next;
            i += 2;
            continue;
          }
        }
        // A backslash before any other character stays, so `"a\n"` gives `a`, a backslash and `n`.
        word += d;
        ++i;
      }
      if (!closed) return base::Error("unclosed double quote");
    } else {
      word += c;
      ++i;
    }
  }
  // A line ending in `''` still yields a final empty word, because the quotes set in_word.
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace oska::commands
