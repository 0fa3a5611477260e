// The records that carry a task from the broker through the dispatcher to a handler and back out
// as a result, their JSON forms and their text forms for log lines.
//
// Records are plain values and travel by copy, one copy per hop; a record is owned by whoever
// holds the copy and is not locked. The Publish records they point to are shared between copies
// and are read-only once built (std::shared_ptr<const Publish>).
//
// The JSON of MessageExtend is the store's value format for task records and result shards, so
// encoding is exact (fixed key order, empty values left out) and decoding never throws: malformed
// input gives a base::Error. Byte fields (payload, correlation data) are standard Base64 in JSON;
// text fields holding invalid UTF-8 are written with U+FFFD in place of the bad bytes.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace oska::types {

using Json = nlohmann::ordered_json;

// Processing states of a task record.
inline constexpr std::int64_t MSG_INIT = 0;
inline constexpr std::int64_t MSG_RUNNING_FAIL = 1;
inline constexpr std::int64_t MSG_SENDING_RESULT_OK = 2;
inline constexpr std::int64_t MSG_SENDING_RESULT_FAILED = 3;

struct UserProperty {
  std::string Key;
  std::string Value;

  std::string String() const;
  friend bool operator==(const UserProperty&, const UserProperty&) = default;
};

// MQTT v5 user properties in arrival order; keys may repeat.
class UserProperties : public std::vector<UserProperty> {
 public:
  using std::vector<UserProperty>::vector;

  // The value of the first entry whose key is exactly `key`; empty when there is none.
  const std::string& Get(std::string_view key) const;
  std::string String() const;
};

struct PublishProperties {
  std::string CorrelationData;  // bytes
  std::string ContentType;
  std::string ResponseTopic;
  std::optional<std::uint8_t> PayloadFormat;
  std::optional<std::uint32_t> MessageExpiry;
  std::optional<std::int64_t> SubscriptionIdentifier;
  std::optional<std::uint16_t> TopicAlias;
  UserProperties User;

  std::string String() const;
  friend bool operator==(const PublishProperties&, const PublishProperties&) = default;
};

// A copy of one MQTT v5 PUBLISH packet.
struct Publish {
  std::uint16_t PacketID = 0;
  std::uint8_t QoS = 0;
  bool Retain = false;
  std::string Topic;
  std::shared_ptr<const PublishProperties> Properties;
  std::string Payload;  // bytes

  std::string String() const;
  friend bool operator==(const Publish& a, const Publish& b);
};

using PublishPtr = std::shared_ptr<const Publish>;

// The decoded task as it arrived.
struct Message {
  std::int64_t Length = 0;  // body length in code points
  std::int64_t MsgType = 0;
  std::string Body;
  std::string MsgKey;  // the message ID
  std::string Ack;
  PublishPtr Request;
  std::int64_t State = MSG_INIT;

  std::string String() const;
  friend bool operator==(const Message& a, const Message& b);
};

// The record the dispatcher moves and stores. The Message fields are reached directly
// (record.MsgKey), and in JSON they stand at the top level between member_key and retry_count.
//
// RetryCount is a plain number: each holder owns its copy, and the dispatcher changes the copy it
// is about to store under its own lock, so no two threads ever touch the same record.
struct MessageExtend : Message {
  std::string MemberKey;
  std::int64_t RetryCount = 0;
  PublishPtr Response;
  std::int64_t Priority = 0;
  std::vector<std::string> Lable;  // store keys of all shards of one result

  std::string String() const;
  friend bool operator==(const MessageExtend& a, const MessageExtend& b);
};

// One stored shard on its way from the delivery's generator to a publisher. No JSON form.
struct MessageMember {
  std::string MemberKey;
  MessageExtend MemberValue;

  std::string String() const;
};

// What a handler answers; every key is always written.
struct Result {
  std::int64_t Code = 0;
  std::string Content;
  Json Data;  // any JSON value; null when none
  std::string UUID;
  std::string MsgId;
  std::int64_t Type = 0;

  std::string String() const;
  friend bool operator==(const Result&, const Result&) = default;
};

// Delivers one result shard.
using ResponseFunc =
    std::function<base::Status(const base::ContextPtr& ctx, const MessageExtend& shard)>;
// Runs one task and returns the JSON of a Result.
using HandlerEventFunc = std::function<base::Result<std::string>(const base::ContextPtr& ctx,
                                                                 const MessageExtend& task)>;

struct ExecutorTask {
  ResponseFunc RespFunc;  // empty: the dispatcher's default delivery
  types::HandlerEventFunc HandlerEventFunc;
  bool IsRunning = false;         // true when no message of this type runs, so this one may start
  bool HasConflictEvent = false;  // true when a conflicting type runs, so this one must wait

  std::string String() const;
};

// The data of command-running handlers' results; every key is always written.
struct ExecResult {
  std::string Stdout;
  std::string Stderr;
  std::int64_t Runtime = 0;
  std::int64_t Returncode = 0;

  friend bool operator==(const ExecResult&, const ExecResult&) = default;
};

struct CVE {
  std::int64_t ID = 0;
  std::string CveID;
  std::string CveDescription;
  std::string CveIssuedData;

  friend bool operator==(const CVE&, const CVE&) = default;
};

// The server's answer carrying the CVE list.
struct Msg {
  std::string Timestamp;
  std::string Code;
  std::string Message;
  std::vector<CVE> Data;

  friend bool operator==(const Msg&, const Msg&) = default;
};

// The server's answer to a repair report.
struct CVERespone {
  std::string Timestamp;
  std::string Code;
  std::string Message;

  friend bool operator==(const CVERespone&, const CVERespone&) = default;
};

// JSON trees, for records nested in other documents. The from_json functions throw a
// std::exception on a wrong shape; the Unmarshal functions below catch it.
void to_json(Json& j, const UserProperty& v);
void to_json(Json& j, const PublishProperties& v);
void to_json(Json& j, const Publish& v);
void to_json(Json& j, const MessageExtend& v);
void to_json(Json& j, const Result& v);
// Moves the content and data into the tree: a result may carry hundreds of megabytes.
void to_json(Json& j, Result&& v);
void to_json(Json& j, const ExecResult& v);
// Moves the outputs into the tree.
void to_json(Json& j, ExecResult&& v);
void to_json(Json& j, const CVE& v);
void to_json(Json& j, const Msg& v);
void to_json(Json& j, const CVERespone& v);
void from_json(const Json& j, UserProperty& v);
void from_json(const Json& j, PublishProperties& v);
void from_json(const Json& j, Publish& v);
void from_json(const Json& j, MessageExtend& v);
void from_json(const Json& j, Result& v);
void from_json(const Json& j, ExecResult& v);
void from_json(const Json& j, CVE& v);
void from_json(const Json& j, Msg& v);
void from_json(const Json& j, CVERespone& v);

// Compact JSON text. Never fails: invalid UTF-8 in texts is replaced.
std::string Marshal(const MessageExtend& v);
std::string Marshal(const Result& v);
// The same text, with the content and data moved into the tree that is printed rather than
// copied: the text of a large result is then the only second copy of its data.
std::string Marshal(Result&& v);
std::string Marshal(const ExecResult& v);
std::string Marshal(const Msg& v);
std::string Marshal(const CVERespone& v);

// Decoding: a key that is absent or null keeps the zero value, unknown keys are ignored, and a
// value of the wrong kind (or out of range for its field) is an error naming the key.
base::Result<MessageExtend> UnmarshalMessageExtend(std::string_view text);
base::Result<Result> UnmarshalResult(std::string_view text);
base::Result<ExecResult> UnmarshalExecResult(std::string_view text);
base::Result<Msg> UnmarshalMsg(std::string_view text);
base::Result<CVERespone> UnmarshalCVERespone(std::string_view text);

}  // namespace oska::types

// Log lines print records with "{}" through their text forms.
#define OSKA_TYPES_FORMATTER(T)                                              \
  template <>                                                                \
  struct fmt::formatter<oska::types::T> : fmt::formatter<std::string_view> { \
    template <class Ctx>                                                     \
    auto format(const oska::types::T& v, Ctx& ctx) const {                   \
      return fmt::formatter<std::string_view>::format(v.String(), ctx);      \
    }                                                                        \
  };
OSKA_TYPES_FORMATTER(UserProperty)
OSKA_TYPES_FORMATTER(UserProperties)
OSKA_TYPES_FORMATTER(PublishProperties)
OSKA_TYPES_FORMATTER(Publish)
OSKA_TYPES_FORMATTER(Message)
OSKA_TYPES_FORMATTER(MessageExtend)
OSKA_TYPES_FORMATTER(MessageMember)
OSKA_TYPES_FORMATTER(Result)
OSKA_TYPES_FORMATTER(ExecutorTask)
#undef OSKA_TYPES_FORMATTER
