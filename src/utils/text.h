// White space and words as the host's files and tools see them: the C locale's six white-space
// characters, trimming, and the words of a line.
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

namespace oska::utils {

bool IsSpace(char c);
std::string_view Trim(std::string_view s);
// The pieces left after splitting on runs of white space; views into `s`.
std::vector<std::string_view> Fields(std::string_view s);
// The pieces between line ends ("a\nb\n" gives "a", "b", ""); views into `text`.
std::vector<std::string_view> SplitLines(std::string_view text);

}  // namespace oska::utils
