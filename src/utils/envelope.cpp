#include "utils/envelope.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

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
#include "utils/unicode.h"

namespace oska::utils {
namespace {

constexpr std::size_t kPrefixChars = 12;  // eight for the length, four for the type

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

// The parts of an envelope, before its body is looked at. Only the twelve characters of the
// prefix are converted; the body is re-encoded once when asked for, and the rest only counted,
// so that a large junk payload costs no more than a pass over its bytes.
struct Frame {
  std::int64_t length = 0;
  std::int64_t type = 0;
  std::u32string prefix;     // at most kPrefixChars characters
  std::string_view rest;     // the bytes after the prefix
  std::string body;          // the first `length` characters of `rest`, as UTF-8
  std::size_t body_end = 0;  // the byte in `rest` after the body
};

enum class FrameError { kNone, kMalformed, kLengthSyntax, kTypeSyntax, kShort };

std::size_t CountChars(std::string_view text) {
  Utf8Cursor cursor{text};
  std::size_t n = 0;
  char32_t c;
  while (cursor.Next(c)) ++n;
  return n;
}

// Splits the envelope; `error_text` gets the parse error of the length or the type.
FrameError SplitFrame(std::string_view plaintext, Frame& frame, std::string& error_text) {
  Utf8Cursor cursor{plaintext};
  char32_t c;
  while (frame.prefix.size() < kPrefixChars && cursor.Next(c)) frame.prefix.push_back(c);
  frame.rest = plaintext.substr(cursor.pos);
  if (frame.prefix.empty()) return FrameError::kMalformed;
  const std::u32string_view chars(frame.prefix);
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
  if (chars.size() < kPrefixChars) {
    // Nothing follows the prefix; the body is empty, and too short unless none is declared.
    return static_cast<std::int64_t>(chars.size()) < frame.length + 12 ? FrameError::kShort
                                                                       : FrameError::kNone;
  }
  // A negative length declares no end: the body runs to the end of the text.
  Utf8Cursor body{frame.rest};
  std::int64_t taken = 0;
  while ((frame.length < 0 || taken < frame.length) && body.Next(c)) {
    AppendUtf8(frame.body, c);
    ++taken;
  }
  if (taken < frame.length) return FrameError::kShort;
  frame.body_end = body.pos;
  return FrameError::kNone;
}

const std::string& BodyOf(const Frame& frame) { return frame.body; }

}  // namespace

bool isDigit(std::u32string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), IsDecimalDigit);
}

std::vector<types::MessageExtend> GetMsgType(std::string_view plaintext,
                                             const types::PublishPtr& publication,
                                             const log::Logger& logger) {
  if (!publication) return {};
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
    std::string body = std::move(frame.body);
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
      return fmt::format("<malformed envelope of {} characters>",
                         frame.prefix.size() + CountChars(frame.rest));
    }
    std::string out = EncodeUtf8(frame.prefix);
    auto json = nlohmann::ordered_json::parse(BodyOf(frame), nullptr, false);
    if (json.is_discarded()) {
      out += fmt::format("<body of {} characters, not JSON>", frame.length);
    } else {
      // Values (script text, parameters, passwords) are never shown: the kind, the size and the
      // top-level keys are enough to follow a task through the log.
      out += fmt::format("<{} body of {} characters", json.type_name(), frame.length);
      if (json.is_object()) {
        constexpr std::size_t kMaxKeysShown = 32;
        std::vector<std::string> keys;
        for (auto it = json.begin(); it != json.end() && keys.size() < kMaxKeysShown; ++it) {
          keys.push_back(it.key().substr(0, 64));
        }
        out += fmt::format(", keys: {}", fmt::join(keys, ", "));
        if (json.size() > keys.size())
          out += fmt::format(" and {} more", json.size() - keys.size());
      }
      out += '>';
    }
    const std::size_t rest = CountChars(frame.rest.substr(frame.body_end));
    if (rest > 0) out += fmt::format("<{} more characters>", rest);
    return out;
  } catch (const std::exception&) {
    return "<envelope not shown>";
  }
}

std::string PublicationForLog(const types::Publish& publication, std::size_t payload_size) {
  // Every field but the payload: a copy of that would cost up to the largest packet for a line.
  types::Publish shown;
  shown.PacketID = publication.PacketID;
  shown.QoS = publication.QoS;
  shown.Retain = publication.Retain;
  shown.Topic = publication.Topic;
  shown.Properties = publication.Properties;
  shown.Payload = fmt::format("<{} bytes>", payload_size);
  return shown.String();
}

std::string PublicationForLog(const types::Publish& publication) {
  return PublicationForLog(publication, publication.Payload.size());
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
