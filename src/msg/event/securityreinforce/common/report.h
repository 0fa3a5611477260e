// Readers of the hardening command's scan, apply and restore reports: the pieces the three
// report layouts share (colour codes, item tables, "key：value" summaries).
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "types/message.h"

namespace oska::event::securityreinforce::common {

// `text` without terminal control sequences: ESC "[" digits and ";" then "m" only, or with
// `any_letter` then any letter.
std::string StripControl(std::string_view text, bool any_letter);
// The lines of `text` split at "\n", untrimmed.
std::vector<std::string> Lines(std::string_view text);

// The "item|result" rows of lines [from, to): trimmed lines holding "|" but not "---", with
// exactly two non-empty fields, the heading "安全加固项" excepted.
std::map<std::string, std::string> ItemTable(const std::vector<std::string>& lines,
                                             std::size_t from, std::size_t to);
// Adds "key：value" lines from `from` on whose key is one of `keys`, both trimmed.
void SummaryFields(const std::vector<std::string>& lines, std::size_t from,
                   std::initializer_list<std::string_view> keys,
                   std::map<std::string, types::Json>& out);

// A JSON object of the entries in key order.
types::Json ToObject(const std::map<std::string, std::string>& entries);
types::Json ToObject(const std::map<std::string, types::Json>& entries);

}  // namespace oska::event::securityreinforce::common
