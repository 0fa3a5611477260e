/*
 * Turns a YamlNode tree into YAML text and supplies the option setters and tag helpers that the
 * struct-to-node conversion uses. YAMLOperator::Marshal builds the tree through structDetail with
 * the stored options and hands it to EmitYaml. Its Emitter writes mappings and sequences as blocks
 * indented four columns under their keys, and writes scalars, flow-styled collections and empty
 * collections on one line. It places head, line and foot comments around each entry. A string
 * scalar is written plain when it reads back as the same string, double-quoted when it could be
 * taken for another type or holds unprintable characters, and single-quoted otherwise.
 */
#include "utils/yaml_operator.h"

#include <cctype>
#include <cstdlib>

#include "log/logger.h"

namespace oska::utils {

// Choosing kDisabledComment here makes Marshal drop comments and honour omitempty.
YmalOption WithYamlCommentsTagFlag(YamlCommentsTagFlag placement) {
  return [placement = std::move(placement)](YmalOptions& o) { o.YAMLCommentsTagFlag = placement; };
}

// An empty name is ignored, so the default tag name already set stays.
YmalOption WithDefaultYamlTagName(std::string name) {
  return [name = std::move(name)](YmalOptions& o) {
    if (!name.empty()) o.DefaultYamlTagName = name;
  };
}

YamlNode YamlNode::Scalar(Tag tag, std::string value) {
  YamlNode n;
  n.kind = Kind::kScalar;
  n.tag = tag;
  n.value = std::move(value);
  return n;
}

YamlNode YamlNode::Mapping() {
  YamlNode n;
  n.kind = Kind::kMapping;
  return n;
}

YamlNode YamlNode::Sequence() {
  YamlNode n;
  n.kind = Kind::kSequence;
  return n;
}

// Reads space-separated key:"value" pairs and returns the value of the first pair whose key equals
// `name`: with `yaml:"port" comment:"Port"` and name "comment" it gives "Port". A backslash takes
// the next character as it is, except that \n and \t become a newline and a tab. A malformed pair,
// such as one with no quote after the colon, ends the search with nothing, even when a later pair
// would match.
std::optional<std::string> LookupTag(std::string_view tags, std::string_view name) {
  std::size_t i = 0;
  while (i < tags.size()) {
    while (i < tags.size() && tags[i] == ' ') ++i;
    std::size_t colon = tags.find(':', i);
    if (colon == std::string_view::npos || colon + 1 >= tags.size() || tags[colon + 1] != '"') {
      return std::nullopt;
    }
    std::string_view key = tags.substr(i, colon - i);
    std::string value;
    std::size_t j = colon + 2;
    for (; j < tags.size() && tags[j] != '"'; ++j) {
      if (tags[j] == '\\' && j + 1 < tags.size()) {
        ++j;
        switch (tags[j]) {
          case 'n':
            value.push_back('\n');
            break;
          case 't':
            value.push_back('\t');
            break;
          default:
            value.push_back(tags[j]);
        }
      } else {
        value.push_back(tags[j]);
      }
    }
    if (j >= tags.size()) return std::nullopt;  // unterminated value
    if (key == name) return value;
    i = j + 1;
  }
  return std::nullopt;
}

// kDisabledComment drops the comment silently; any placement not listed is logged and dropped.
void addCommentYamlPosition(YamlNode& key, const std::string& comment,
                            const YamlCommentsTagFlag& placement) {
  if (placement == kHeadComment) {
    key.HeadComment = comment;
  } else if (placement == kLineComment) {
    key.LineComment = comment;
  } else if (placement == kFootComment) {
    key.FootComment = comment;
  } else if (placement != kDisabledComment) {
    log::Default().Warn("no support comment tag!");
  }
}

namespace yaml_internal {

// The text before the first comma is the key; an empty key, as in ",omitempty", falls back to the
// field name in lower case, "MaxRetries" giving "maxretries". Each later comma-separated option
// sets its flag, and unknown ones are ignored.
FieldTag ParseFieldTag(std::string_view name, std::string_view yaml) {
  FieldTag tag;
  std::size_t comma = yaml.find(',');
  tag.key = std::string(yaml.substr(0, comma));
  if (tag.key.empty()) {
    for (char c : name)
      tag.key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  while (comma != std::string_view::npos) {
    std::size_t next = yaml.find(',', comma + 1);
    std::string_view opt = yaml.substr(
        comma + 1, next == std::string_view::npos ? std::string_view::npos : next - comma - 1);
    if (opt == "omitempty") tag.omitempty = true;
    if (opt == "inline") tag.inline_ = true;
    if (opt == "flow") tag.flow = true;
    comma = next;
  }
  return tag;
}

YamlNode FloatNode(double v) {
  // NaN and the infinities take YAML's spellings; finite values use fmt's shortest round-tripping
  // text, 0.1 giving "0.1".
  if (std::isnan(v)) return YamlNode::Scalar(YamlNode::Tag::kFloat, ".nan");
  if (std::isinf(v)) return YamlNode::Scalar(YamlNode::Tag::kFloat, v > 0 ? ".inf" : "-.inf");
  return YamlNode::Scalar(YamlNode::Tag::kFloat, fmt::format("{}", v));
}

// Moves the inner node's entries into the outer mapping, so an inlined struct's key/value pairs
// join its parent's; a scalar has none to move.
void AppendInline(YamlNode& mapping, YamlNode inner) {
  if (inner.kind == YamlNode::Kind::kScalar) return;
  for (auto& n : inner.content) mapping.content.push_back(std::move(n));
}

}  // namespace yaml_internal

namespace {

// Only ASCII digits, whatever the locale.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True when `s` (underscores removed) is an integer in one of the notations a reader accepts:
// decimal, 0x hex, 0o or leading-0 octal, 0b binary, with an optional sign.
bool IsIntegerText(std::string_view raw) {
  // Underscores are dropped first, so "1_000" counts; each prefix needs at least one digit after
  // it, so a bare "0x" fails, and leading-0 octal such as "0755" passes the decimal test.
  std::string s;
  for (char c : raw) {
    if (c != '_') s.push_back(c);
  }
  std::string_view v = s;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
  if (v.empty()) return false;
  auto all = [&](std::string_view digits, auto pred) {
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), pred);
  };
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    return all(v.substr(2), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  }
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O')) {
    return all(v.substr(2), [](char c) { return c >= '0' && c <= '7'; });
  }
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'b' || v[1] == 'B')) {
    return all(v.substr(2), [](char c) { return c == '0' || c == '1'; });
  }
  return all(v, IsDigit);
}

// True for decimal and hexadecimal floating-point text, and signed inf/infinity/nan.
bool IsFloatText(std::string_view s) {
  std::string_view v = s;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    v.remove_prefix(1);
    std::string lower;
    for (char c : v)
      lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "inf" || lower == "infinity" || lower == "nan") return true;
  }
  // Apart from the signed words, text must start with a digit or a dot after any sign, and strtod
  // must consume all of it: "1e5" and ".5" pass, "1.5x" fails.
  if (v.empty() || !(IsDigit(v[0]) || v[0] == '.')) return false;
  std::string copy(s);
  char* end = nullptr;
  std::strtod(copy.c_str(), &end);
  return end == copy.c_str() + copy.size();
}

// 2001-12-14, optionally followed by a time.
bool IsTimestampText(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&](std::size_t min, std::size_t max) {
    std::size_t n = 0;
    while (i < s.size() && IsDigit(s[i]) && n < max) ++i, ++n;
    return n >= min;
  };
  // A four-digit year, then one- or two-digit month and day, so "2001-1-5" passes; after the date
  // only the end, a T, t or space may follow, and what comes after that is not examined.
  if (!digits(4, 4) || i >= s.size() || s[i++] != '-') return false;
  if (!digits(1, 2) || i >= s.size() || s[i++] != '-') return false;
  if (!digits(1, 2)) return false;
  return i == s.size() || s[i] == 'T' || s[i] == 't' || s[i] == ' ';
}

// 1:20, 190:20:30.15 (sexagesimal numbers of older readers).
bool IsBase60Text(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || !IsDigit(s[i])) return false;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  bool groups = false;
  // Each group after a colon has one or two digits, and a two-digit group must start with 0 to 5:
  // "1:20" passes, "1:60" fails. At least one group is needed, so a bare "190" is left to the
  // integer test.
  while (i < s.size() && s[i] == ':') {
    ++i;
    std::size_t start = i;
    while (i < s.size() && IsDigit(s[i]) && i - start < 2) ++i;
    if (i == start) return false;
    if (i - start == 2 && s[start] > '5') return false;
    groups = true;
  }
  if (!groups) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

// Text that a reader would take for a null, a boolean, a number, a date or a merge key.
bool ResolvesToOther(std::string_view s) {
  static const char* const kWords[] = {
      "~",     "null",  "Null",  "NULL",  "true",  "True", "TRUE", "false", "False", "FALSE",
      "y",     "Y",     "yes",   "Yes",   "YES",   "n",    "N",    "no",    "No",    "NO",
      "on",    "On",    "ON",    "off",   "Off",   "OFF",  ".inf", ".Inf",  ".INF",  "+.inf",
      "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN",  "<<",
  };
  for (const char* w : kWords) {
    if (s == w) return true;
  }
  // An empty string would read back as null.
  if (s.empty()) return true;
  char c = s[0];
  // Only text that starts with a digit, sign or dot can be a number, date or sexagesimal value, so
  // ordinary words skip these checks.
  if (!(IsDigit(c) || c == '+' || c == '-' || c == '.')) return false;
  return IsIntegerText(s) || IsFloatText(s) || IsTimestampText(s) || IsBase60Text(s);
}

// C0 controls and DEL; bytes from 0x80 up belong to UTF-8 and pass.
bool NeedsEscape(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The UTF-8 length of a character at byte `i` of `s` that YAML text may not hold raw (0 when
// there is none), with its code point in `cp`: the C1 controls, U+0085 among them, which readers
// take for a line break, as they do the line and paragraph separators; the byte-order mark,
// which a reader drops at the start of the text; the non-characters U+FFFE and U+FFFF.
std::size_t UnprintableAt(std::string_view s, std::size_t i, char32_t& cp) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // C2 followed by 80–9F is the two-byte UTF-8 form of U+0080–U+009F, so the second byte is the
  // code point itself.
  if (at(i) == 0xC2 && i + 1 < s.size() && at(i + 1) >= 0x80 && at(i + 1) <= 0x9F) {
    cp = at(i + 1);
    return 2;
  }
  if (i + 2 >= s.size()) return 0;
  // Packs three bytes into one value so each case matches a whole sequence; the test above keeps i
  // + 2 inside s.
  const char32_t three = (char32_t{at(i)} << 16) | (char32_t{at(i + 1)} << 8) | at(i + 2);
  switch (three) {
    case 0xE280A8:
      cp = 0x2028;
      return 3;
    case 0xE280A9:
      cp = 0x2029;
      return 3;
    case 0xEFBBBF:
      cp = 0xFEFF;
      return 3;
    case 0xEFBFBE:
      cp = 0xFFFE;
      return 3;
    case 0xEFBFBF:
      cp = 0xFFFF;
      return 3;
  }
  return 0;
}

bool HasUnprintable(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (NeedsEscape(static_cast<unsigned char>(s[i])) || UnprintableAt(s, i, cp) > 0) return true;
  }
  return false;
}

// Whether `s` can be written without quotes where it stands (block or flow context).
bool PlainAllowed(std::string_view s, bool flow) {
  if (s.empty()) return false;
  if (s.front() == ' ' || s.back() == ' ') return false;
  if (s.substr(0, 3) == "---" || s.substr(0, 3) == "...") return false;
  static constexpr std::string_view kStartIndicators = "#,[]{}&*!|>'\"%@`";
  if (kStartIndicators.find(s[0]) != std::string_view::npos) return false;
  auto followed_by_space = [&](std::size_t i) { return i + 1 >= s.size() || s[i + 1] == ' '; };
  // A leading '-', '?' or ':' followed by a space or the end starts an indicator, as in "- a"; in
  // flow context it is refused outright, so "-a" is plain in a block but quoted in flow.
  if ((s[0] == '-' || s[0] == '?' || s[0] == ':') && (flow || followed_by_space(0))) return false;
  if (HasUnprintable(s)) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // ": " would start a mapping value and " #" a comment, so either forces quotes, while "a:b"
    // stays plain in a block.
    if (c == ':' && (flow || followed_by_space(i))) return false;
    if (c == '#' && i > 0 && s[i - 1] == ' ') return false;
    if (flow && std::string_view(",?[]{}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    auto c = static_cast<unsigned char>(ch);
    char32_t cp;
    if (std::size_t n = UnprintableAt(s, i, cp); n > 0) {
      out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(cp));
      i += n - 1;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // The remaining C0 controls and DEL become \x escapes, 0x1B giving \x1B.
        if (NeedsEscape(c)) {
          out += fmt::format("\\x{:02X}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  // The quote is the one character escaped, by doubling: it's gives 'it''s'. Control characters
  // cannot be written this way, so ScalarText picks this form only when HasUnprintable is false.
  for (char c : s) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

std::string ScalarText(const YamlNode& n, bool flow) {
  // Numbers, booleans and nulls are written as their text so they keep their type.
  if (n.tag != YamlNode::Tag::kStr) return n.value;
  const std::string& s = n.value;
  // A string such as "true", "123" or "" would read back as another type, so quotes keep it a
  // string.
  if (ResolvesToOther(s)) return DoubleQuoted(s);
  if (PlainAllowed(s, flow)) return s;
  return HasUnprintable(s) ? DoubleQuoted(s) : SingleQuoted(s);
}

bool IsEmptyCollection(const YamlNode& n) {
  // An empty mapping or sequence has no block form; it is written inline as {} or [].
  return n.kind != YamlNode::Kind::kScalar && n.content.empty();
}

// Whether a value is written on its key's line.
bool OnKeyLine(const YamlNode& n) {
  return n.kind == YamlNode::Kind::kScalar || n.style == YamlNode::Style::kFlow ||
         IsEmptyCollection(n);
}

// Appends to out_ while walking the tree from Root; out() hands over the text. Any error returns
// at once, and EmitYaml then returns only the error.
class Emitter {
 public:
  base::Status Root(const YamlNode& root) {
    Comment(root.HeadComment, 0);
    // A scalar, flow or empty root takes one line; any other root is written as a block at column
    // 0.
    if (OnKeyLine(root)) {
      auto text = Inline(root, false);
      if (!text.ok()) return text.error();
      out_ += *text + LineComment(root.LineComment) + "\n";
    } else {
      auto st = Block(root, 0);
      if (!st.ok()) return st;
    }
    Comment(root.FootComment, 0);
    return base::Ok();
  }

  std::string& out() { return out_; }

 private:
  static std::string Pad(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

  // Each line of the text becomes a comment line at `indent`: a line already starting with '#' is
  // kept as it is, and an empty line stays blank, so "a\n\nb" gives "# a", "" and "# b".
  void Comment(const std::string& text, int indent) {
    if (text.empty()) return;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t nl = text.find('\n', start);
      std::string_view line = std::string_view(text).substr(
          start, nl == std::string::npos ? std::string::npos : nl - start);
      if (line.empty()) {
        out_ += "\n";
      } else if (line[0] == '#') {
        out_ += Pad(indent) + std::string(line) + "\n";
      } else {
        out_ += Pad(indent) + "# " + std::string(line) + "\n";
      }
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }

  static std::string LineComment(const std::string& text) {
    if (text.empty()) return "";
    std::string one = text;
    // A line comment must end on its own line, so newlines become spaces.
    std::replace(one.begin(), one.end(), '\n', ' ');
    return one[0] == '#' ? " " + one : " # " + one;
  }

  base::Result<std::string> Inline(const YamlNode& n, bool flow) {
    switch (n.kind) {
      case YamlNode::Kind::kScalar:
        return ScalarText(n, flow);
      case YamlNode::Kind::kSequence: {
        std::string s = "[";
        for (std::size_t i = 0; i < n.content.size(); ++i) {
          // Items are in flow context, where ',', '[', ']', '{' and '}' in a string force quotes.
          auto item = Inline(n.content[i], true);
          if (!item.ok()) return item;
          s += (i ? ", " : "") + *item;
        }
        return s + "]";
      }
      case YamlNode::Kind::kMapping: {
        // content holds keys and values in turn, so an odd count leaves a key without a value.
        if (n.content.size() % 2 != 0) return base::Error("yaml: mapping with a key but no value");
        std::string s = "{";
        for (std::size_t i = 0; i < n.content.size(); i += 2) {
          auto key = Key(n.content[i], true);
          if (!key.ok()) return key;
          auto value = Inline(n.content[i + 1], true);
          if (!value.ok()) return value;
          s += (i ? ", " : "") + *key + ": " + *value;
        }
        return s + "}";
      }
    }
    return base::Error("yaml: unknown node kind");
  }

  base::Result<std::string> Key(const YamlNode& k, bool flow) {
    if (k.kind != YamlNode::Kind::kScalar)
      return base::Error("yaml: only plain values can be keys");
    return ScalarText(k, flow);
  }

  base::Status Block(const YamlNode& n, int indent) {
    // Reached only for a mapping or a sequence; anything that is not a mapping is written as a
    // sequence.
    return n.kind == YamlNode::Kind::kMapping ? Mapping(n, indent) : Sequence(n, indent);
  }

  base::Status Mapping(const YamlNode& n, int indent) {
    if (n.content.size() % 2 != 0) return base::Error("yaml: mapping with a key but no value");
    for (std::size_t i = 0; i < n.content.size(); i += 2) {
      const YamlNode& key = n.content[i];
      const YamlNode& value = n.content[i + 1];
      auto key_text = Key(key, false);
      if (!key_text.ok()) return key_text.error();
      // Head comments of key and value both go above the key line and their foot comments below
      // the entry; the key's line comment wins over the value's.
      Comment(key.HeadComment, indent);
      Comment(value.HeadComment, indent);
      std::string line = Pad(indent) + *key_text + ":";
      std::string comment = key.LineComment.empty() ? value.LineComment : key.LineComment;
      if (OnKeyLine(value)) {
        auto text = Inline(value, value.style == YamlNode::Style::kFlow);
        if (!text.ok()) return text.error();
        out_ += line + " " + *text + LineComment(comment) + "\n";
      } else {
        out_ += line + LineComment(comment) + "\n";
        // A nested block sits four columns deeper than its key.
        auto st = Block(value, indent + 4);
        if (!st.ok()) return st;
      }
      Comment(key.FootComment, indent);
      Comment(value.FootComment, indent);
    }
    return base::Ok();
  }

  base::Status Sequence(const YamlNode& n, int indent) {
    for (const YamlNode& item : n.content) {
      Comment(item.HeadComment, indent);
      if (OnKeyLine(item)) {
        auto text = Inline(item, item.style == YamlNode::Style::kFlow);
        if (!text.ok()) return text.error();
        out_ += Pad(indent) + "- " + *text + LineComment(item.LineComment) + "\n";
      } else {
        // The item's block is written two columns in, then its first line's indentation is
        // replaced by the dash: "- key: value" with the following keys aligned under "key".
        std::size_t at = out_.size();
        auto st = Block(item, indent + 2);
        if (!st.ok()) return st;
        const std::string inner = Pad(indent + 2);
        // The replacement needs the block's first line to start with the inner indentation; a
        // block that starts with an empty comment line does not, and a lone "-" line goes above it
        // instead.
        if (out_.compare(at, inner.size(), inner) == 0) {
          out_.replace(at, inner.size(), Pad(indent) + "- ");
        } else {
          out_.insert(at, Pad(indent) + "-\n");
        }
      }
      Comment(item.FootComment, indent);
    }
    return base::Ok();
  }

  std::string out_;
};

// The head comment is copied as it is; each foot line gets "# " unless it is blank or already
// starts with '#', and lines are joined with no final newline: foot "a\n#b" gives "# a\n#b".
std::string CommentOnly(const YamlNode& root) {
  std::string out;
  if (!root.HeadComment.empty()) out += root.HeadComment + "\n";
  std::string_view foot = root.FootComment;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    std::size_t nl = foot.find('\n', start);
    std::string_view line = foot.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!first) out += "\n";
    first = false;
    bool blank = line.find_first_not_of(" \t\r") == std::string_view::npos;
    if (!blank && line[0] != '#') out += "# ";
    out += line;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

// The whole tree is emitted before anything is returned, so a failure midway yields only the
// error.
base::Result<std::string> EmitYaml(const YamlNode& root) {
  Emitter e;
  auto st = e.Root(root);
  if (!st.ok()) return st.error();
  return std::move(e.out());
}

base::Result<std::string> YAMLOperator::Marshal() const {
  if (yamlOptions.YAMLCommentsTagFlag == kDisabledComment) {
    // Plain serialisation: no comments, and omitempty always honoured.
    YmalOptions plain = yamlOptions;
    plain.YAMLOmitEmpty = true;
    auto node = structDetail(plain);
    if (!node.ok()) return node.error();
    return EmitYaml(*node);
  }
  auto node = structDetail(yamlOptions);
  if (!node.ok()) return node.error();
  // An empty top-level mapping with only a foot comment would otherwise come out as "{}" followed
  // by the comment; CommentOnly writes the comment alone.
  if (node->kind == YamlNode::Kind::kMapping && node->content.empty() &&
      !node->FootComment.empty()) {
    return CommentOnly(*node);
  }
  return EmitYaml(*node);
}

base::Result<std::string> MarshalAgentConfig(const config::AgentConfig& cfg) {
  // Comments go above their keys (kHeadComment), and "comment" is the default tag name.
  return NewYAMLOperator(cfg, WithYamlCommentsTagFlag(kHeadComment),
                         WithDefaultYamlTagName("comment"))
      .Marshal();
}

}  // namespace oska::utils
