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
#include <string>
#include <utility>
#include <vector>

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

using Json = nlohmann::json;

// Reads the top-level "messageId" of a body while checking that the body is one JSON object,
// without building its tree: a tree costs tens of times the body for some inputs (about 37
// times for nested brackets), a walk costs only the longest string in it and a bit per level of
// nesting. Deep nesting is therefore no cost here: the task is taken in, and the handler's body
// decoder, which bounds nesting, answers it with its type's bad-body answer. As when a tree is
// built, the last of repeated keys counts.
class MessageIdReader final : public Json::json_sax_t {
 public:
  enum class Outcome { kId, kNoId, kNotObject, kNotJson };

  Outcome outcome() const {
    if (!parsed_) return Outcome::kNotJson;
    if (!top_is_object_) return Outcome::kNotObject;
    return has_id_ ? Outcome::kId : Outcome::kNoId;
  }
  std::string& id() { return id_; }
  void set_parsed() { parsed_ = true; }

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }
  bool string(string_t& value) override {
    if (depth_ == 1 && at_id_) {
      id_ = std::move(value);
      has_id_ = true;
      at_id_ = false;
      return true;
    }
    return Value();
  }
  bool start_object(std::size_t) override { return Open(/*object=*/true); }
  bool start_array(std::size_t) override { return Open(/*object=*/false); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& name) override {
    if (depth_ == 1) at_id_ = name == "messageId";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A scalar: at the top it makes the body not an object; as the top-level messageId, not a
  // string.
  bool Value() {
    if (depth_ == 0) return true;  // top_is_object_ stays false
    if (depth_ == 1 && at_id_) {
      has_id_ = false;
      at_id_ = false;
    }
    return true;
  }
  bool Open(bool object) {
    if (depth_ == 0) top_is_object_ = object;
    if (depth_ == 1 && at_id_) {
      has_id_ = false;
      at_id_ = false;
    }
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool top_is_object_ = false;
  bool at_id_ = false;  // the last top-level key was "messageId"
  bool has_id_ = false;
  bool parsed_ = false;
  std::string id_;
};

MessageIdReader::Outcome ReadMessageId(std::string_view body, std::string& id) {
  MessageIdReader reader;
  if (Json::sax_parse(body.begin(), body.end(), &reader)) reader.set_parsed();
  const auto outcome = reader.outcome();
  if (outcome == MessageIdReader::Outcome::kId) id = std::move(reader.id());
  return outcome;
}

// What the log shows of a decrypted body: its kind and its top-level keys, read token by token
// without building a tree. Values (script text, parameters, passwords) are never kept.
class BodySummary final : public Json::json_sax_t {
 public:
  static constexpr std::size_t kMaxKeysShown = 32;
  static constexpr std::size_t kMaxKeyChars = 64;

  std::string kind = "null";
  std::vector<std::string> keys;
  std::size_t key_count = 0;

  bool null() override { return Value("null"); }
  bool boolean(bool) override { return Value("boolean"); }
  bool number_integer(number_integer_t) override { return Value("number"); }
  bool number_unsigned(number_unsigned_t) override { return Value("number"); }
  bool number_float(number_float_t, const string_t&) override { return Value("number"); }
  bool binary(binary_t&) override { return Value("binary"); }
  bool string(string_t&) override { return Value("string"); }
  bool start_object(std::size_t) override { return Open("object"); }
  bool start_array(std::size_t) override { return Open("array"); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    ++key_count;
    if (keys.size() < kMaxKeysShown) keys.push_back(name.substr(0, kMaxKeyChars));
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool Value(const char* what) {
    if (depth_ == 0) kind = what;
    return true;
  }
  bool Open(const char* what) {
    if (depth_ == 0) kind = what;
    // Deeper levels are only stepped over; the bound keeps a hostile body from costing more.
    return ++depth_ <= kMaxBodyDepth;
  }
  bool Close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
};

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
    std::string id;
    switch (ReadMessageId(body, id)) {
      case MessageIdReader::Outcome::kId:
        break;
      default:
        return {};
    }

    types::MessageExtend record;
    record.Length = frame.length;
    record.MsgType = frame.type;
    record.Body = std::move(body);
    record.MsgKey = std::move(id);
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
    BodySummary summary;
    const std::string& body = BodyOf(frame);
    if (!Json::sax_parse(body.begin(), body.end(), &summary)) {
      out += fmt::format("<body of {} characters, not JSON>", frame.length);
    } else {
      // Values (script text, parameters, passwords) are never shown: the kind, the size and the
      // top-level keys are enough to follow a task through the log.
      out += fmt::format("<{} body of {} characters", summary.kind, frame.length);
      if (summary.kind == "object") {
        out += fmt::format(", keys: {}", fmt::join(summary.keys, ", "));
        if (summary.key_count > summary.keys.size()) {
          out += fmt::format(" and {} more", summary.key_count - summary.keys.size());
        }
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
