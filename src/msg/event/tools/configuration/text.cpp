/*
 * Small text helpers for the configuration readers and writers, plus Render, which turns a JSON
 * request value into the text written into a file. Render recurses over lists and objects and
 * sends every number through one double-based formatter, so integers and floats print alike.
 */
#include "msg/event/tools/configuration/text.h"

#include <charconv>
#include <cmath>
#include <string>

namespace oska::event::tools::text {

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> words;
  for (std::string_view w : utils::Fields(s)) words.emplace_back(w);
  return words;
}

// Words before `from` are skipped; a `from` at or past the end gives an empty text.
std::string JoinWords(const std::vector<std::string>& words, size_t from, std::string_view sep) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out.append(sep);
    out.append(words[i]);
  }
  return out;
}

// Empty pieces are kept: "a,,b" gives "a", "", "b", and an empty input gives one empty piece.
std::vector<std::string> SplitAll(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string ReplaceTabs(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\t') c = ' ';
  }
  return out;
}

std::string SquashSpaces(std::string_view s) {
  std::string out;
  bool in_space = false;
  for (char c : s) {
    if (IsSpace(c)) {
      if (!in_space) out.push_back(' ');
      in_space = true;
    } else {
      out.push_back(c);
      in_space = false;
    }
  }
  return out;
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool IsComment(std::string_view line) { return line.empty() || line.front() == '#'; }

bool IsCommentTrimmed(std::string_view line) { return IsComment(Trim(line)); }

namespace {

std::string RenderNumber(double d) {
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  // Without a precision, to_chars writes the shortest form that reads back as the same double, and
  // its exponent then picks the form. 1000000 is "1e+06" (exponent 6, kept). 123.5 is "1.235e+02"
  // (exponent 2) and is rewritten fixed as "123.5".
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string scientific(buf, sci.ptr);
  int exponent = std::stoi(scientific.substr(scientific.find('e') + 1));
  // 0.0001 has exponent -4 and prints as "0.0001"; 0.00001 has -5 and stays "1e-05".
  if (exponent < -4 || exponent >= 6) return scientific;
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

}  // namespace

std::string Render(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Request values arrive as doubles on the wire's terms: 1000000 is written 1e+06.
      return RenderNumber(value.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(' ');
        first = false;
        out += Render(item);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      // Keys come in the object's own iteration order, which for nlohmann::json is sorted by key.
      for (const auto& [k, v] : value.items()) {
        if (!first) out.push_back(' ');
        first = false;
        out += k + ":" + Render(v);
      }
      return out + "]";
    }
    default:
      // Null, and any other type not listed above, renders as "<nil>".
      return "<nil>";
  }
}

bool HasControl(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are not flagged, so UTF-8 text passes; DEL (0x7f) and every byte below
    // space except tab are flagged.
    if ((u < 0x20 && c != '\t') || u == 0x7f) return true;
  }
  return false;
}

}  // namespace oska::event::tools::text
