#include "utils/envelope.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace oska::utils {
namespace {

// First and last code point of every run of decimal digits (general category Nd). Every run is
// ten digits from a zero, except the mathematical digit sets, which form one run.
constexpr std::array<std::pair<char32_t, char32_t>, 64> kDecimalDigits = {{
    {0x30, 0x39},       {0x660, 0x669},     {0x6F0, 0x6F9},     {0x7C0, 0x7C9},
    {0x966, 0x96F},     {0x9E6, 0x9EF},     {0xA66, 0xA6F},     {0xAE6, 0xAEF},
    {0xB66, 0xB6F},     {0xBE6, 0xBEF},     {0xC66, 0xC6F},     {0xCE6, 0xCEF},
    {0xD66, 0xD6F},     {0xDE6, 0xDEF},     {0xE50, 0xE59},     {0xED0, 0xED9},
    {0xF20, 0xF29},     {0x1040, 0x1049},   {0x1090, 0x1099},   {0x17E0, 0x17E9},
    {0x1810, 0x1819},   {0x1946, 0x194F},   {0x19D0, 0x19D9},   {0x1A80, 0x1A89},
    {0x1A90, 0x1A99},   {0x1B50, 0x1B59},   {0x1BB0, 0x1BB9},   {0x1C40, 0x1C49},
    {0x1C50, 0x1C59},   {0xA620, 0xA629},   {0xA8D0, 0xA8D9},   {0xA900, 0xA909},
    {0xA9D0, 0xA9D9},   {0xA9F0, 0xA9F9},   {0xAA50, 0xAA59},   {0xABF0, 0xABF9},
    {0xFF10, 0xFF19},   {0x104A0, 0x104A9}, {0x10D30, 0x10D39}, {0x11066, 0x1106F},
    {0x110F0, 0x110F9}, {0x11136, 0x1113F}, {0x111D0, 0x111D9}, {0x112F0, 0x112F9},
    {0x11450, 0x11459}, {0x114D0, 0x114D9}, {0x11650, 0x11659}, {0x116C0, 0x116C9},
    {0x11730, 0x11739}, {0x118E0, 0x118E9}, {0x11950, 0x11959}, {0x11C50, 0x11C59},
    {0x11D50, 0x11D59}, {0x11DA0, 0x11DA9}, {0x11F50, 0x11F59}, {0x16A60, 0x16A69},
    {0x16AC0, 0x16AC9}, {0x16B50, 0x16B59}, {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149},
    {0x1E2F0, 0x1E2F9}, {0x1E4F0, 0x1E4F9}, {0x1E950, 0x1E959}, {0x1FBF0, 0x1FBF9},
}};

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::size_t kPrefixChars = 12;  // eight for the length, four for the type

bool IsDecimalDigit(char32_t c) {
  auto it = std::upper_bound(kDecimalDigits.begin(), kDecimalDigits.end(), c,
                             [](char32_t v, const auto& range) { return v < range.first; });
  if (it == kDecimalDigits.begin()) return false;
  --it;
  return c <= it->second;
}

// A signed base-10 number of ASCII digits with an optional sign, as the server writes it;
// anything else (including digits of other scripts) is a syntax error.
base::Result<std::int64_t> ParseInt(std::u32string_view text) {
  auto syntax = [&] {
    return base::Error(fmt::format("parsing \"{}\": invalid syntax", EncodeUtf8(text)));
  };
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == U'+' || text[i] == U'-')) {
    negative = text[i] == U'-';
    ++i;
  }
  if (i == text.size()) return syntax();
  // Accumulate negatively so that the most negative value fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < text.size(); ++i) {
    if (text[i] < U'0' || text[i] > U'9') return syntax();
    const int digit = static_cast<int>(text[i] - U'0');
    if (value < (kMin + digit) / 10) {
      return base::Error(fmt::format("parsing \"{}\": value out of range", EncodeUtf8(text)));
    }
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kMin) {
      return base::Error(fmt::format("parsing \"{}\": value out of range", EncodeUtf8(text)));
    }
    value = -value;
  }
  return value;
}

// The parts of an envelope, before its body is looked at.
struct Frame {
  std::int64_t length = 0;
  std::int64_t type = 0;
  std::u32string chars;
};

enum class FrameError { kNone, kMalformed, kLengthSyntax, kTypeSyntax, kShort };

// Splits the envelope; `error_text` gets the parse error of the length or the type.
FrameError SplitFrame(std::string_view plaintext, Frame& frame, std::string& error_text) {
  frame.chars = DecodeUtf8(plaintext);
  if (frame.chars.empty()) return FrameError::kMalformed;
  const std::u32string_view chars(frame.chars);
  if (chars.size() < 8 || !isDigit(chars.substr(0, 8))) return FrameError::kMalformed;
  auto length = ParseInt(chars.substr(0, 8));
  if (!length.ok()) {
    error_text = length.error().text();
    return FrameError::kLengthSyntax;
  }
  frame.length = *length;
  auto type = ParseInt(chars.substr(8, 4));
  if (!type.ok()) {
    error_text = type.error().text();
    return FrameError::kTypeSyntax;
  }
  frame.type = *type;
  if (static_cast<std::int64_t>(chars.size()) < frame.length + 12) return FrameError::kShort;
  return FrameError::kNone;
}

std::string BodyOf(const Frame& frame) {
  return EncodeUtf8(std::u32string_view(frame.chars)
                        .substr(kPrefixChars, static_cast<std::size_t>(frame.length)));
}

bool IsSecretKey(std::string key) {
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::string_view kMarks[] = {"password", "passwd", "pwd",
                                                "secret",   "token",  "credential"};
  for (std::string_view mark : kMarks) {
    if (key.find(mark) != std::string::npos) return true;
  }
  return false;
}

// Deeper than any task body goes; beyond it values are hidden rather than walked, so that a
// hostile body cannot exhaust the stack.
constexpr int kMaxMaskDepth = 64;

void MaskSecrets(nlohmann::ordered_json& j, int depth = 0) {
  if (depth > kMaxMaskDepth && (j.is_object() || j.is_array())) {
    j = "<nested too deep>";
    return;
  }
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (IsSecretKey(it.key()) && !it.value().is_null()) {
        it.value() = "******";
      } else {
        MaskSecrets(it.value(), depth + 1);
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) MaskSecrets(v, depth + 1);
  }
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

bool isDigit(std::u32string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), IsDecimalDigit);
}

std::u32string DecodeUtf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t c = 0;
    char32_t min = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, c = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, c = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, c = b & 0x07, min = 0x10000;
    }
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        ok = false;
      } else {
        c = (c << 6) | (p[i + k] & 0x3F);
      }
    }
    if (ok && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
    if (ok) {
      out.push_back(c);
      i += len;
    } else {
      out.push_back(kReplacement);
      ++i;
    }
  }
  return out;
}

std::string EncodeUtf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    AppendUtf8(out, c);
  }
  return out;
}

std::vector<types::MessageExtend> GetMsgType(std::string_view plaintext,
                                             const types::PublishPtr& publication,
                                             const log::Logger& logger) {
  if (!publication) return {};
  if (logger.Enabled(log::Level::kDebug)) {
    logger.WithField("msg", PublicationForLog(*publication)).Debug("[REVIVE MQ] 完整消息内容");
  }
  try {
    Frame frame;
    std::string error_text;
    switch (SplitFrame(plaintext, frame, error_text)) {
      case FrameError::kNone:
        break;
      case FrameError::kLengthSyntax:
      case FrameError::kTypeSyntax:
        logger.Error(error_text);
        return {};
      case FrameError::kMalformed:
      case FrameError::kShort:
        return {};
    }
    std::string body = BodyOf(frame);
    // The body is well-formed UTF-8 here (DecodeUtf8 replaced what was not), so parsing fails
    // only on JSON syntax.
    auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return {};
    auto id = json.find("messageId");
    if (id == json.end() || !id->is_string()) return {};

    types::MessageExtend record;
    record.Length = frame.length;
    record.MsgType = frame.type;
    record.Body = std::move(body);
    record.MsgKey = id->get<std::string>();
    if (publication->Properties) record.Ack = publication->Properties->User.Get("ACK");
    record.Request = publication;
    record.State = types::MSG_INIT;
    return {std::move(record)};
  } catch (const std::exception& e) {
    // Only resource exhaustion gets here; the message is dropped like a malformed one.
    logger.Errorf("{}", e.what());
    return {};
  }
}

std::string MaskEnvelope(std::string_view plaintext) {
  try {
    Frame frame;
    std::string error_text;
    const FrameError error = SplitFrame(plaintext, frame, error_text);
    if (error != FrameError::kNone) {
      return fmt::format("<malformed envelope of {} characters>", frame.chars.size());
    }
    std::string out = EncodeUtf8(std::u32string_view(frame.chars).substr(0, kPrefixChars));
    auto json = nlohmann::ordered_json::parse(BodyOf(frame), nullptr, false);
    if (json.is_discarded()) {
      out += fmt::format("<body of {} characters, not JSON>", frame.length);
    } else {
      MaskSecrets(json);
      out += json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    const std::size_t rest =
        frame.chars.size() - kPrefixChars - static_cast<std::size_t>(frame.length);
    if (rest > 0) out += fmt::format("<{} more characters>", rest);
    return out;
  } catch (const std::exception&) {
    return "<envelope not shown>";
  }
}

std::string PublicationForLog(const types::Publish& publication) {
  types::Publish shown = publication;
  shown.Payload = fmt::format("<{} bytes>", publication.Payload.size());
  return shown.String();
}

types::Publish BuildTaskAck(const std::string& topic, std::uint8_t qos, bool retain,
                            const std::string& msg_id, const std::string& uuid) {
  auto properties = std::make_shared<types::PublishProperties>();
  properties->User = {{"ACK", "1"}, {"messageId", msg_id}, {"uuid", uuid}};
  types::Publish ack;
  ack.Topic = topic;
  ack.QoS = qos;
  ack.Retain = retain;
  ack.Properties = std::move(properties);
  return ack;
}

types::Publish Response(const std::string& msg_id, const types::Publish& record) {
  static const types::UserProperties kNone;
  const types::UserProperties& from = record.Properties ? record.Properties->User : kNone;
  auto properties = std::make_shared<types::PublishProperties>();
  properties->User = {
      {"ACK", "0"},
      {"messageId", msg_id},
      {"uuid", from.Get("uuid")},
      {"seq", from.Get("seq")},
      {"tag", from.Get("tag")},
      {"sign", from.Get("sign")},
      {"total", from.Get("total")},
  };
  types::Publish out;
  out.Topic = record.Topic;
  out.QoS = 1;
  out.Retain = true;
  out.Payload = record.Payload;
  out.Properties = std::move(properties);
  return out;
}

}  // namespace oska::utils
