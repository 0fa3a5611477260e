/*
 * Encodes and decodes the task and result records as compact JSON and prints their text forms for
 * log lines. Decoding follows one path: Unmarshal scans the text once for over-deep nesting and
 * for long plain string values, parses it (lifting those values out and putting them back when it
 * can), requires an object at the top, and fills a zero-valued record through the from_json
 * functions. Their Read helpers throw DecodeError on a value of the wrong kind or range, and
 * Unmarshal turns every exception into a base::Error. Encoding builds an ordered tree, and Marshal
 * prints it compactly with invalid UTF-8 replaced; large publish payloads and large results are
 * printed around the tree so their bytes are not copied or rescanned.
 */
#include "types/message.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/base64.h"

namespace oska::types {
namespace {

// Printed for an absent optional or pointer, an unset callable, or null Result data.
constexpr std::string_view kNil = "<nil>";

// Thrown by the decoders below and turned into a base::Error by the Unmarshal functions.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Nesting deeper than this is refused before parsing: copying and printing a JSON tree recurse,
// and no record of ours comes close.
constexpr int kMaxDepth = 256;

// Compact (indent -1), non-ASCII printed as is, and invalid UTF-8 replaced with U+FFFD rather than
// throwing, which is why the Marshal functions never fail.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The bytes of the strings (values and keys) in a tree.
std::size_t StringBytes(const Json& j) {
  // Counts keys as well as values, recursing through arrays and objects; numbers, booleans and
  // null add nothing. Example: {"ab":"xyz","c":["d"]} gives 2+3+1+1 = 7.
  if (j.is_string()) return j.get_ref<const std::string&>().size();
  std::size_t n = 0;
  if (j.is_object()) {
    for (const auto& [key, value] : j.items()) n += key.size() + StringBytes(value);
  } else if (j.is_array()) {
    for (const Json& value : j) n += StringBytes(value);
  }
  return n;
}

std::string_view KindName(const Json& v) {
  // type_name alone says "number" for both kinds, so a 1.5 given for an integer field reads "want
  // integer, got float".
  if (v.is_number_float()) return "float";
  if (v.is_number()) return "integer";
  return v.type_name();
}

[[noreturn]] void Mismatch(std::string_view key, std::string_view want, const Json& got) {
  // Example message: key "retain": want boolean, got string.
  throw DecodeError(fmt::format("key \"{}\": want {}, got {}", key, want, KindName(got)));
}

// The member `key` of object `j` when present and not null.
const Json* Member(const Json& j, std::string_view key) {
  // A null value counts as absent, so "state": null keeps the field's zero value instead of
  // raising a kind error.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

void RequireObject(const Json& j, std::string_view what) {
  // `what` names the place in the message, e.g. "properties: want object, got array".
  if (!j.is_object()) throw DecodeError(fmt::format("{}: want object, got {}", what, KindName(j)));
}

// Checks the JSON number against T's range before narrowing, so nothing wraps. The unsigned test
// comes first because the parser stores non-negative integers as unsigned, and is_number_integer
// is also true for those. Examples: 300 for a uint8_t fails the unsigned test and reaches the
// out-of-range error; -1 for a uint16_t takes the signed branch and fails i >= 0; 1.5 or "3" is a
// kind mismatch.
template <class T>
T IntValue(const Json& v, std::string_view key) {
  static_assert(std::is_integral_v<T>);
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
  } else if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max()) {
        return static_cast<T>(i);
      }
    } else if (i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max()) {
      return static_cast<T>(i);
    }
  } else {
    Mismatch(key, "integer", v);
  }
  // Reached only for a number that did not fit T; Dump shows the value as given.
  throw DecodeError(fmt::format("key \"{}\": number {} out of range", key, Dump(v)));
}

template <class T>
void ReadInt(const Json& j, std::string_view key, T& out) {
  // An absent or null key leaves `out` untouched, so the field keeps the zero value Unmarshal
  // started from.
  if (const Json* v = Member(j, key)) out = IntValue<T>(*v, key);
}

template <class T>
void ReadOptionalInt(const Json& j, std::string_view key, std::optional<T>& out) {
  // Unlike ReadInt, absent or null resets the optional, so it reads back as unset rather than
  // keeping an earlier value.
  if (const Json* v = Member(j, key)) {
    out = IntValue<T>(*v, key);
  } else {
    out.reset();
  }
}

void ReadString(const Json& j, std::string_view key, std::string& out) {
  const Json* v = Member(j, key);
  if (v == nullptr) return;
  // Only a JSON string is accepted; a number is not converted to text.
  if (!v->is_string()) Mismatch(key, "string", *v);
  out = v->get_ref<const std::string&>();
}

void ReadBool(const Json& j, std::string_view key, bool& out) {
  const Json* v = Member(j, key);
  if (v == nullptr) return;
  if (!v->is_boolean()) Mismatch(key, "boolean", *v);
  out = v->get<bool>();
}

void ReadBytes(const Json& j, std::string_view key, std::string& out) {
  const Json* v = Member(j, key);
  if (v == nullptr) return;
  if (!v->is_string()) Mismatch(key, "Base64 string", *v);
  // The Base64 is decoded here, so a bad encoding fails the whole decode with the key named before
  // the decoder's own message.
  auto decoded = base::Base64Decode(v->get_ref<const std::string&>());
  if (!decoded.ok()) {
    throw DecodeError(fmt::format("key \"{}\": {}", key, decoded.error().text()));
  }
  out = std::move(decoded).value();
}

void ReadStrings(const Json& j, std::string_view key, std::vector<std::string>& out) {
  const Json* v = Member(j, key);
  if (v == nullptr) return;
  if (!v->is_array()) Mismatch(key, "array", *v);
  // Cleared only when the key is present: a present array replaces the contents entirely, an
  // absent one keeps them.
  out.clear();
  out.reserve(v->size());
  for (const Json& item : *v) {
    // The first non-string element fails the decode, naming the array's key rather than the
    // element's index.
    if (!item.is_string()) Mismatch(key, "array of strings", item);
    out.push_back(item.get<std::string>());
  }
}

template <class T>
void ReadRecords(const Json& j, std::string_view key, std::vector<T>& out) {
  const Json* v = Member(j, key);
  if (v == nullptr) return;
  if (!v->is_array()) Mismatch(key, "array", *v);
  out.clear();
  out.reserve(v->size());
  for (const Json& item : *v) {
    // Each element must be an object; it is then filled in place in a default-constructed slot by
    // its own from_json.
    RequireObject(item, fmt::format("key \"{}\"", key));
    from_json(item, out.emplace_back());
  }
}

template <class T>
void ReadShared(const Json& j, std::string_view key, std::shared_ptr<const T>& out) {
  const Json* v = Member(j, key);
  // Absent or null resets the pointer, so a missing request or response reads back as null, which
  // is what the encoders test to leave the key out.
  if (v == nullptr) {
    out.reset();
    return;
  }
  RequireObject(*v, fmt::format("key \"{}\"", key));
  // Filled while mutable, then handed over as a pointer to const, so the record is read-only from
  // here on.
  auto record = std::make_shared<T>();
  from_json(*v, *record);
  out = std::move(record);
}

// Long string values (a shard's payload, a script) are lifted out of the text before the JSON
// parser sees it: its lexer copies a string one character at a time, several milliseconds for a
// shard. Only values of printable ASCII without escapes are lifted, whose content is exactly
// their text, and each is replaced by a placeholder "\u0000<index>" that is put back into the
// parsed tree. A text that holds "\u0000" itself is parsed as it stands.
constexpr std::size_t kLiftedStringSize = 4096;

// Offsets into the original text: begin is the first character after the opening quote and end the
// index of the closing quote, so the content is [begin, end) and the quotes stay outside.
struct Span {
  std::size_t begin;
  std::size_t end;
};

// Printable ASCII without backslashes: a JSON string whose content is its text. A shard's
// payload is a megabyte of it, so it is checked sixteen bytes at a time where the CPU can.
bool PlainText(std::string_view s) {
  // Where the scalar loop starts: after the SSE pass, the first byte of the tail shorter than 16;
  // without SSE2, zero.
  std::size_t i = 0;
#if defined(__SSE2__)
  // A byte passes when it is above 0x1F and below 0x7F, i.e. a space through a tilde.
  const __m128i below = _mm_set1_epi8(0x20 - 1);
  const __m128i above = _mm_set1_epi8(0x7F);
  const __m128i backslash = _mm_set1_epi8('\\');
  // Starts all ones; any failing lane in any block clears its bits for good, so one movemask after
  // the loop covers every block.
  __m128i good = _mm_set1_epi8(-1);
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Signed compares: bytes from 0x80 up are negative, so never above 0x1F.
    const __m128i printable = _mm_and_si128(_mm_cmpgt_epi8(v, below), _mm_cmplt_epi8(v, above));
    good = _mm_and_si128(good, _mm_andnot_si128(_mm_cmpeq_epi8(v, backslash), printable));
  }
  // Tested once after the loop, not per block, keeping the loop free of branches.
  if (_mm_movemask_epi8(good) != 0xFFFF) return false;
#endif
  unsigned bad = 0;
  for (; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Branch-free range test: subtracting 0x20 in eight bits maps 0x20..0x7E to 0..0x5E and
    // everything else to 0x5F or above; 0x7F gives 0x5F and 0x1F wraps to 0xFF, both bad.
    bad |= static_cast<unsigned>(static_cast<unsigned char>(b - 0x20) >= 0x5F) | (b == '\\');
  }
  return bad == 0;
}

// One pass over the text: rejects nesting beyond kMaxDepth, skipping over strings, and finds
// the string values to lift.
base::Status ScanText(std::string_view text, std::vector<Span>& lifted) {
  // Brackets count only outside strings, since each string is skipped whole; a stray closing
  // bracket can take depth below zero, which the parser then reports.
  int depth = 0;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '"') {
      // The closing quote is the first one not escaped: preceded by an even run of backslashes.
      const std::size_t begin = i + 1;
      std::size_t end = begin;
      while (true) {
        // memchr jumps to the next quote instead of stepping a character at a time, which matters
        // for megabyte strings.
        const void* quote = std::memchr(text.data() + end, '"', n - end);
        if (quote == nullptr) return base::Ok();  // unterminated: the parser reports it
        end = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data());
        std::size_t slashes = 0;
        while (end - slashes > begin && text[end - slashes - 1] == '\\') ++slashes;
        // Example: in "a\"b" the first quote found follows one backslash, an odd run, so it is
        // escaped and the search resumes past it; in "a\\" the run is two, so that quote closes
        // the string.
        if (slashes % 2 == 0) break;
        ++end;
      }
      // i lands on the closing quote and the loop's ++i resumes after it, so nothing inside a
      // string is counted as a bracket.
      i = end;
      // Strings under 4096 characters, or with escapes or bytes outside printable ASCII, stay in
      // the text: PutBack copies the raw text verbatim, which equals the content only for plain
      // strings.
      if (end - begin < kLiftedStringSize || !PlainText(text.substr(begin, end - begin))) {
        continue;
      }
      std::size_t next = i + 1;
      // Skips JSON whitespace to the next significant character, which tells a key from a value.
      while (next < n && (text[next] == ' ' || text[next] == '\t' || text[next] == '\n' ||
                          text[next] == '\r')) {
        ++next;
      }
      if (next < n && text[next] == ':') continue;  // a key, which stays
      lifted.push_back({begin, end});
    } else if (c == '{' || c == '[') {
      // Refused before parsing, so a deeply nested text gets a message instead of deep recursion
      // when the tree is later copied or printed.
      if (++depth > kMaxDepth) {
        return base::Error(fmt::format("JSON nested deeper than {} levels", kMaxDepth));
      }
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return base::Ok();
}

std::string WithPlaceholders(std::string_view text, const std::vector<Span>& lifted) {
  std::string out;
  // Reserves once for the reduced text and the placeholders before appending.
  out.reserve(text.size() / 16 + lifted.size() * 16 + 64);
  std::size_t from = 0;
  for (std::size_t k = 0; k < lifted.size(); ++k) {
    out.append(text.substr(from, lifted[k].begin - from));
    out += fmt::format("\\u0000{}", k);
    from = lifted[k].end;
  }
  out.append(text.substr(from));
  return out;
}

void PutBack(Json& j, std::string_view text, const std::vector<Span>& lifted) {
  if (j.is_string()) {
    auto& s = j.get_ref<std::string&>();
    if (s.empty() || s[0] != '\0') return;
    std::size_t k = 0;
    // The digits after the NUL give the index into `lifted`; the span's raw text replaces the
    // placeholder.
    std::from_chars(s.data() + 1, s.data() + s.size(), k);
    s.assign(text.substr(lifted[k].begin, lifted[k].end - lifted[k].begin));
  } else if (j.is_structured()) {
    // Iterating an object visits its values, not its keys, which is why ScanText never lifts keys.
    for (Json& item : j) PutBack(item, text, lifted);
  }
}

Json Parse(std::string_view text, std::vector<Span>& lifted) {
  // The placeholder route is taken only when something was lifted and the text cannot already hold
  // a NUL-led string that PutBack would mistake for a placeholder.
  if (!lifted.empty() && text.find("\\u0000") == std::string_view::npos) {
    // With exceptions off a failure comes back as a discarded value, so the fallback below can
    // run.
    Json j = Json::parse(WithPlaceholders(text, lifted), nullptr, /*allow_exceptions=*/false);
    if (!j.is_discarded()) {
      PutBack(j, text, lifted);
      return j;
    }
    // Broken either way; the text as it stands gives the error with its own positions.
  }
  // This overload throws on malformed text; Unmarshal catches it.
  return Json::parse(text.begin(), text.end());
}

template <class T>
base::Result<T> Unmarshal(std::string_view text, std::string_view what) {
  std::vector<Span> lifted;
  // Scanning first refuses an over-deep text before any parse and collects the spans that Parse
  // lifts.
  if (auto st = ScanText(text, lifted); !st.ok()) {
    return base::Error(fmt::format("decode {}: {}", what, st.error().text()));
  }
  try {
    // DecodeError and the parser's exceptions both derive from std::exception, so every failure
    // below comes back as "decode <what>: ...".
    Json j = Parse(text, lifted);
    // A top-level array, number or string is refused as "document: want object, got ...".
    RequireObject(j, "document");
    // Value-initialised so that every absent key leaves its zero value, as the Read helpers
    // expect.
    T v{};
    from_json(j, v);
    return v;
  } catch (const std::exception& e) {
    return base::Error(fmt::format("decode {}: {}", what, e.what()));
  }
}

template <class T>
std::string OptionalText(const std::optional<T>& v) {
  if (!v.has_value()) return std::string(kNil);
  // Widen so that 8-bit values print as numbers.
  if constexpr (std::is_signed_v<T>) {
    return fmt::format("{}", static_cast<std::int64_t>(*v));
  } else {
    return fmt::format("{}", static_cast<std::uint64_t>(*v));
  }
}

template <class T>
std::string RefText(const std::shared_ptr<const T>& p) {
  return p ? p->String() : std::string(kNil);
}

template <class T>
bool SameRef(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
  // The same pointer, including both null, is equal without a deep compare; exactly one null is
  // unequal; otherwise the records pointed to are compared.
  if (a == b) return true;
  return a && b && *a == *b;
}

}  // namespace

// ---- equality -----------------------------------------------------------------------------

bool operator==(const Publish& a, const Publish& b) {
  // Properties are compared by content, so separately built but equal properties still make two
  // publishes equal.
  return a.PacketID == b.PacketID && a.QoS == b.QoS && a.Retain == b.Retain && a.Topic == b.Topic &&
         SameRef(a.Properties, b.Properties) && a.Payload == b.Payload;
}

bool operator==(const Message& a, const Message& b) {
  return a.Length == b.Length && a.MsgType == b.MsgType && a.Body == b.Body &&
         a.MsgKey == b.MsgKey && a.Ack == b.Ack && SameRef(a.Request, b.Request) &&
         a.State == b.State;
}

bool operator==(const MessageExtend& a, const MessageExtend& b) {
  // The Message part is compared through its own operator==, then the extended fields.
  return static_cast<const Message&>(a) == static_cast<const Message&>(b) &&
         a.MemberKey == b.MemberKey && a.RetryCount == b.RetryCount &&
         SameRef(a.Response, b.Response) && a.Priority == b.Priority && a.Lable == b.Lable;
}

// ---- lookups ------------------------------------------------------------------------------

const std::string& UserProperties::Get(std::string_view key) const {
  // Function-local static, so the reference returned for a missing key stays valid after the call.
  static const std::string kEmpty;
  for (const UserProperty& p : *this) {
    if (p.Key == key) return p.Value;
  }
  return kEmpty;
}

// ---- text forms ---------------------------------------------------------------------------

std::string UserProperty::String() const {
  return fmt::format("UserProperty{{Key: {}, Value: {}}}", Key, Value);
}

std::string UserProperties::String() const {
  // Example: [UserProperty{Key: a, Value: b}, UserProperty{Key: c, Value: d}].
  std::string out = "[";
  for (std::size_t i = 0; i < size(); ++i) {
    if (i > 0) out += ", ";
    out += (*this)[i].String();
  }
  out += "]";
  return out;
}

std::string PublishProperties::String() const {
  return fmt::format(
      "PublishProperties{{CorrelationData: {}, ContentType: {}, ResponseTopic: {}, "
      "PayloadFormat: {}, MessageExpiry: {}, SubscriptionIdentifier: {}, TopicAlias: {}, "
      "User: {}}}",
      CorrelationData, ContentType, ResponseTopic, OptionalText(PayloadFormat),
      OptionalText(MessageExpiry), OptionalText(SubscriptionIdentifier), OptionalText(TopicAlias),
      User.String());
}

std::string Publish::String() const {
  // QoS is widened so the uint8_t prints as a number, not a character.
  return fmt::format(
      "Publish{{PacketID: {}, QoS: {}, Retain: {}, Topic: {}, Properties: {}, Payload: {}}}",
      PacketID, static_cast<unsigned>(QoS), Retain, Topic, RefText(Properties), Payload);
}

std::string Message::String() const {
  return fmt::format(
      "Message{{Length: {}, MsgType: {}, Body: {}, MsgKey: {}, Ack: {}, Request: {}, State: {}}}",
      Length, MsgType, Body, MsgKey, Ack, RefText(Request), State);
}

std::string MessageExtend::String() const {
  // Lable prints space-separated inside brackets, e.g. [k1 k2].
  return fmt::format(
      "MessageExtend{{MemberKey: {}, Message: {}, RetryCount: {}, Response: {}, Priority: {}, "
      "Lable: [{}]}}",
      MemberKey, Message::String(), RetryCount, RefText(Response), Priority, fmt::join(Lable, " "));
}

std::string MessageMember::String() const {
  return fmt::format("MessageMember{{MemberKey: {}, MemberValue: {}}}", MemberKey,
                     MemberValue.String());
}

std::string Result::String() const {
  // Data prints as compact JSON unless it is null.
  return fmt::format("Result{{Code: {}, Content: {}, Data: {}, UUID: {}, MsgId: {}, Type: {}}}",
                     Code, Content, Data.is_null() ? std::string(kNil) : Dump(Data), UUID, MsgId,
                     Type);
}

std::string ExecutorTask::String() const {
  // A callable has no printable identity; show whether one is set.
  auto fn = [](bool set) { return set ? std::string_view("func") : kNil; };
  return fmt::format(
      "ExecutorTask{{RespFunc: {}, HandlerEventFunc: {}, IsRunning: {}, HasConflictEvent: {}}}",
      fn(static_cast<bool>(RespFunc)), fn(static_cast<bool>(HandlerEventFunc)), IsRunning,
      HasConflictEvent);
}

// ---- JSON: encoding -----------------------------------------------------------------------

void to_json(Json& j, const UserProperty& v) {
  j = Json::object();
  // Empty fields are left out; from_json reads an absent key back as empty, so the round trip
  // holds.
  if (!v.Key.empty()) j["key"] = v.Key;
  if (!v.Value.empty()) j["value"] = v.Value;
}

void to_json(Json& j, const PublishProperties& v) {
  j = Json::object();
  // Bytes are written as Base64, which ReadBytes decodes.
  if (!v.CorrelationData.empty()) j["correlation_data"] = base::Base64Encode(v.CorrelationData);
  if (!v.ContentType.empty()) j["content_type"] = v.ContentType;
  if (!v.ResponseTopic.empty()) j["response_topic"] = v.ResponseTopic;
  // An optional is written whenever set, even to 0, so set-to-zero and unset stay distinct after a
  // round trip.
  if (v.PayloadFormat) j["payload_format"] = *v.PayloadFormat;
  if (v.MessageExpiry) j["message_expiry"] = *v.MessageExpiry;
  if (v.SubscriptionIdentifier) j["subscription_identifier"] = *v.SubscriptionIdentifier;
  if (v.TopicAlias) j["topic_alias"] = *v.TopicAlias;
  if (!v.User.empty()) {
    // Bound to the new array so that each property is converted through its own to_json.
    Json& user = j["user"] = Json::array();
    for (const UserProperty& p : v.User) user.push_back(p);
  }
}

namespace {

// A stored result shard is mostly its payload, and the JSON printer looks at every character of
// a string to escape it. Base64 needs no escaping, so Marshal prints the record with a marker in
// place of each payload of this size or more and joins the Base64 text in afterwards. The marker
// is printed as "\u0001", which no Base64 text and no escaped string value can hold.
constexpr std::size_t kSplicedPayloadSize = 4096;
constexpr std::string_view kSpliceMarker = "\x01";
constexpr std::string_view kPrintedMarker = R"("payload":"\u0001")";

// A null pointer or a payload under 4096 bytes prints normally.
bool Spliced(const PublishPtr& p) { return p && p->Payload.size() >= kSplicedPayloadSize; }

Json PublishJson(const Publish& v, bool splice) {
  Json j = Json::object();
  // Zero, false and empty fields are left out; from_json reads them back as the same zero values.
  if (v.PacketID != 0) j["packet_id"] = v.PacketID;
  if (v.QoS != 0) j["qo_s"] = v.QoS;
  if (v.Retain) j["retain"] = true;
  if (!v.Topic.empty()) j["topic"] = v.Topic;
  if (v.Properties) j["properties"] = *v.Properties;
  if (!v.Payload.empty()) {
    j["payload"] = splice && v.Payload.size() >= kSplicedPayloadSize
                       ? Json(kSpliceMarker)
                       : Json(base::Base64Encode(v.Payload));
  }
  return j;
}

void MessageExtendJson(Json& j, const MessageExtend& v, bool splice) {
  // Keys go in this order and ordered_json keeps it, so the printed key order is fixed.
  j = Json::object();
  if (!v.MemberKey.empty()) j["member_key"] = v.MemberKey;
  if (v.Length != 0) j["length"] = v.Length;
  if (v.MsgType != 0) j["msg_type"] = v.MsgType;
  if (!v.Body.empty()) j["body"] = v.Body;
  if (!v.MsgKey.empty()) j["msg_key"] = v.MsgKey;
  if (!v.Ack.empty()) j["ack"] = v.Ack;
  // Request and response share the splice flag, so either or both may carry a marker.
  if (v.Request) j["request"] = PublishJson(*v.Request, splice);
  if (v.State != 0) j["state"] = v.State;
  if (v.RetryCount != 0) j["retry_count"] = v.RetryCount;
  if (v.Response) j["response"] = PublishJson(*v.Response, splice);
  if (v.Priority != 0) j["priority"] = v.Priority;
  if (!v.Lable.empty()) j["child_msg_key"] = v.Lable;
}

}  // namespace

// The tree forms never splice, since a marker left in a tree would be taken for payload text.
void to_json(Json& j, const Publish& v) { j = PublishJson(v, false); }

void to_json(Json& j, const MessageExtend& v) { MessageExtendJson(j, v, false); }

// Moves the strings and data out of v, which holds moved-from values afterwards.
void to_json(Json& j, Result&& v) {
  j = Json::object();
  j["code"] = v.Code;
  j["content"] = std::move(v.Content);
  j["data"] = std::move(v.Data);
  j["uuid"] = std::move(v.UUID);
  j["messageId"] = std::move(v.MsgId);
  j["type"] = v.Type;
}

// Copies v once, then moves the copy into the tree.
void to_json(Json& j, const Result& v) { to_json(j, Result(v)); }

void to_json(Json& j, ExecResult&& v) {
  j = Json::object();
  j["stdout"] = std::move(v.Stdout);
  j["stderr"] = std::move(v.Stderr);
  j["runtime"] = v.Runtime;
  j["returncode"] = v.Returncode;
}

void to_json(Json& j, const ExecResult& v) { to_json(j, ExecResult(v)); }

void to_json(Json& j, const CVE& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["cveId"] = v.CveID;
  j["description"] = v.CveDescription;
  j["issuedData"] = v.CveIssuedData;
}

void to_json(Json& j, const Msg& v) {
  j = Json::object();
  j["timestamp"] = v.Timestamp;
  j["code"] = v.Code;
  j["message"] = v.Message;
  Json& data = j["data"] = Json::array();
  for (const CVE& c : v.Data) data.push_back(c);
}

void to_json(Json& j, const CVERespone& v) {
  j = Json::object();
  j["timestamp"] = v.Timestamp;
  j["code"] = v.Code;
  j["message"] = v.Message;
}

// ---- JSON: decoding -----------------------------------------------------------------------

void from_json(const Json& j, UserProperty& v) {
  RequireObject(j, "user property");
  ReadString(j, "key", v.Key);
  ReadString(j, "value", v.Value);
}

void from_json(const Json& j, PublishProperties& v) {
  RequireObject(j, "properties");
  ReadBytes(j, "correlation_data", v.CorrelationData);
  ReadString(j, "content_type", v.ContentType);
  ReadString(j, "response_topic", v.ResponseTopic);
  ReadOptionalInt(j, "payload_format", v.PayloadFormat);
  ReadOptionalInt(j, "message_expiry", v.MessageExpiry);
  ReadOptionalInt(j, "subscription_identifier", v.SubscriptionIdentifier);
  ReadOptionalInt(j, "topic_alias", v.TopicAlias);
  ReadRecords(j, "user", v.User);
}

void from_json(const Json& j, Publish& v) {
  RequireObject(j, "publish");
  ReadInt(j, "packet_id", v.PacketID);
  // Read into a uint8_t, so a value above 255 is an out-of-range error.
  ReadInt(j, "qo_s", v.QoS);
  ReadBool(j, "retain", v.Retain);
  ReadString(j, "topic", v.Topic);
  ReadShared(j, "properties", v.Properties);
  ReadBytes(j, "payload", v.Payload);
}

void from_json(const Json& j, MessageExtend& v) {
  RequireObject(j, "record");
  ReadString(j, "member_key", v.MemberKey);
  ReadInt(j, "length", v.Length);
  ReadInt(j, "msg_type", v.MsgType);
  ReadString(j, "body", v.Body);
  ReadString(j, "msg_key", v.MsgKey);
  ReadString(j, "ack", v.Ack);
  ReadShared(j, "request", v.Request);
  ReadInt(j, "state", v.State);
  ReadInt(j, "retry_count", v.RetryCount);
  ReadShared(j, "response", v.Response);
  ReadInt(j, "priority", v.Priority);
  ReadStrings(j, "child_msg_key", v.Lable);
}

void from_json(const Json& j, Result& v) {
  RequireObject(j, "result");
  ReadInt(j, "code", v.Code);
  ReadString(j, "content", v.Content);
  // Any JSON value is kept as is; unlike the Read helpers, an explicit null is assigned, while an
  // absent key leaves Data unchanged.
  if (auto it = j.find("data"); it != j.end()) v.Data = *it;
  ReadString(j, "uuid", v.UUID);
  ReadString(j, "messageId", v.MsgId);
  ReadInt(j, "type", v.Type);
}

void from_json(const Json& j, ExecResult& v) {
  RequireObject(j, "exec result");
  ReadString(j, "stdout", v.Stdout);
  ReadString(j, "stderr", v.Stderr);
  ReadInt(j, "runtime", v.Runtime);
  ReadInt(j, "returncode", v.Returncode);
}

void from_json(const Json& j, CVE& v) {
  RequireObject(j, "cve");
  ReadInt(j, "id", v.ID);
  ReadString(j, "cveId", v.CveID);
  ReadString(j, "description", v.CveDescription);
  ReadString(j, "issuedData", v.CveIssuedData);
}

void from_json(const Json& j, Msg& v) {
  RequireObject(j, "msg");
  ReadString(j, "timestamp", v.Timestamp);
  ReadString(j, "code", v.Code);
  ReadString(j, "message", v.Message);
  ReadRecords(j, "data", v.Data);
}

void from_json(const Json& j, CVERespone& v) {
  RequireObject(j, "response");
  ReadString(j, "timestamp", v.Timestamp);
  ReadString(j, "code", v.Code);
  ReadString(j, "message", v.Message);
}

// ---- JSON: text ---------------------------------------------------------------------------

std::string Marshal(const MessageExtend& v) {
  // Without a large payload the plain tree is printed in one go.
  if (!Spliced(v.Request) && !Spliced(v.Response)) return Dump(Json(v));
  Json j;
  MessageExtendJson(j, v, true);
  const std::string printed = Dump(j);
  // The printed text plus each spliced payload's Base64 length; each marker's own characters are
  // counted too, so the one reserve is slightly more than needed.
  std::size_t size = printed.size();
  for (const PublishPtr* p : {&v.Request, &v.Response}) {
    if (Spliced(*p)) size += base::Base64EncodedSize((*p)->Payload.size());
  }
  std::string out;
  out.reserve(size);
  // The request comes before the response in the record, so the markers are met in that order.
  std::size_t from = 0;
  for (const PublishPtr* p : {&v.Request, &v.Response}) {
    if (!Spliced(*p)) continue;
    // Searching from `from` finds the request's marker before the response's, matching the loop
    // order.
    const std::size_t at = printed.find(kPrintedMarker, from);
    if (at == std::string::npos) return Dump(Json(v));  // cannot happen; stay correct if it does
    out.append(printed, from, at - from);
    out += R"("payload":")";
    const std::size_t start = out.size();
    // Base64 is written straight into the resized buffer rather than built as a separate string
    // and copied in.
    out.resize(start + base::Base64EncodedSize((*p)->Payload.size()));
    base::Base64EncodeInto((*p)->Payload, out.data() + start);
    out += '"';
    // Skips the whole printed marker, including the closing quote that was just written.
    from = at + kPrintedMarker.size();
  }
  // The tail after the last marker holds the remaining keys and the closing brace.
  out.append(printed, from);
  return out;
}
std::string Marshal(const Result& v) { return Dump(Json(v)); }
std::string Marshal(Result&& v) {
  Json j;
  to_json(j, std::move(v));
  // A large result is mostly the text of its strings, which print at about their own size (a
  // few escapes more). Reserving that once spares the printed text its doublings, each of
  // which held the old and the new buffer beside the tree.
  const std::size_t strings = StringBytes(j);
  std::string out;
  // Example: 1,600,000 bytes of strings reserves 1,600,000 + 100,000 + 1024 = 1,701,024
  // characters.
  out.reserve(strings + strings / 16 + 1024);
  // The serializer is driven directly so it prints into the reserved string; its settings match
  // Dump: compact, no ASCII escaping, invalid UTF-8 replaced.
  nlohmann::detail::serializer<Json> printer(nlohmann::detail::output_adapter<char>(out), ' ',
                                             Json::error_handler_t::replace);
  printer.dump(j, false, false, 0);
  return out;
}
std::string Marshal(const ExecResult& v) { return Dump(Json(v)); }
std::string Marshal(const Msg& v) { return Dump(Json(v)); }
std::string Marshal(const CVERespone& v) { return Dump(Json(v)); }

base::Result<MessageExtend> UnmarshalMessageExtend(std::string_view text) {
  // The name given here starts every error message, e.g. "decode MessageExtend: key ...".
  return Unmarshal<MessageExtend>(text, "MessageExtend");
}
base::Result<Result> UnmarshalResult(std::string_view text) {
  return Unmarshal<Result>(text, "Result");
}
base::Result<ExecResult> UnmarshalExecResult(std::string_view text) {
  return Unmarshal<ExecResult>(text, "ExecResult");
}
base::Result<Msg> UnmarshalMsg(std::string_view text) { return Unmarshal<Msg>(text, "Msg"); }
base::Result<CVERespone> UnmarshalCVERespone(std::string_view text) {
  return Unmarshal<CVERespone>(text, "CVERespone");
}

}  // namespace oska::types
