// Splits a console line into words the way a shell groups them, without any of a shell's
// expansions: blanks separate words, single quotes keep everything up to the next single quote,
// double quotes keep everything up to the next unescaped double quote (a backslash there escapes
// only `"`, `\`, `$` and a backquote), and a backslash outside quotes takes the next character
// literally. Variables, `~`, globs, `;`, `|` and redirections stay plain text.
//
// Thread-safety: a pure function.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace oska::commands {

// The words of `line`; an empty or all-blank line gives none. An unclosed quote or a trailing
// lone backslash is an error.
base::Result<std::vector<std::string>> SplitShellWords(std::string_view line);

}  // namespace oska::commands
