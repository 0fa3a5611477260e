// Text helpers the configuration readers and parsers share: white space as the files' own tools
// see it, words, comments, and the default text form in which requested values are written.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/text.h"

namespace oska::event::tools::text {

using utils::IsSpace;
using utils::Trim;
// The pieces left after splitting on runs of white space.
std::vector<std::string> Fields(std::string_view s);
std::string JoinWords(const std::vector<std::string>& words, size_t from = 0,
                      std::string_view sep = " ");
// Every piece between occurrences of `sep` (n+1 pieces for n separators).
std::vector<std::string> SplitAll(std::string_view s, char sep);
std::string ReplaceTabs(std::string_view s);
// Runs of white space reduced to one space (ends kept as one space, not trimmed).
std::string SquashSpaces(std::string_view s);
bool Contains(std::string_view s, std::string_view part);

// A comment as read: empty, or "#" first.
bool IsComment(std::string_view line);
// A comment once trimmed: nothing but white space, or "#" first.
bool IsCommentTrimmed(std::string_view line);

// The default text form of a requested value: a text as it stands, true or false, a number as
// the shortest decimal that reads back the same double (exponent form below 1e-4 and from 1e6),
// "<nil>", "[a b]" for lists and "map[k:v]" for objects.
std::string Render(const nlohmann::json& value);

// True when `s` holds a control character other than a tab (a line end, say).
bool HasControl(std::string_view s);

}  // namespace oska::event::tools::text
