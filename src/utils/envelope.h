// The wire envelopes between agent and server.
//
// Inbound, a task travels as one text: eight decimal digits giving the body length L, four
// characters giving the message type, then the JSON body of L characters; anything after the
// body is ignored. Lengths and positions count Unicode code points, not bytes, because the
// server counts them that way. Outbound, the agent sends task acknowledgements and result
// shards; both are built here as types::Publish records, which the dispatcher hands to the
// broker session.
//
// Everything here is a pure function of its arguments (apart from the error lines GetMsgType
// writes) and may be called from any thread. No input makes these functions throw.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"
#include "types/message.h"

namespace oska::utils {

// True when `text` is not empty and every code point in it is a Unicode decimal digit (general
// category Nd: ASCII 0-9, but also, for instance, Arabic-Indic or fullwidth digits).
bool isDigit(std::u32string_view text);

// The deepest nesting of objects and arrays that the logged form of a body shows; no task comes
// near it.
inline constexpr int kMaxBodyDepth = 64;

// Decodes a task envelope. `publication` is the publication it came in (its ACK property is
// copied into the record and it becomes the record's Request); an absent publication gives no
// record. Returns one record, or none when the envelope is malformed: a prefix that is not
// eight decimal digits, a type that is not a number, a text shorter than its body, a body
// whose top-level "messageId" is not a JSON string. The body is checked and read without
// building its JSON tree, so a body costs little more than its own size whatever its shape
// (however deep: the handler's decoder bounds nesting and answers it).
std::vector<types::MessageExtend> GetMsgType(std::string_view plaintext,
                                             const types::PublishPtr& publication,
                                             const log::Logger& logger);

// A form of the envelope that is safe for a log line: the prefix, then the body's kind, size
// and top-level keys, never its values; a body that is not JSON is not shown.
std::string MaskEnvelope(std::string_view plaintext);

// A form of the publication for a log line: the payload is shown only by its size, since an
// unencrypted task payload may carry credentials; the second form shows `payload_size`, for a
// record whose payload is not in it yet. Neither copies the payload.
std::string PublicationForLog(const types::Publish& publication);
std::string PublicationForLog(const types::Publish& publication, std::size_t payload_size);

// The acknowledgement of a task: empty payload, user properties ACK "1", messageId, uuid.
types::Publish BuildTaskAck(const std::string& topic, std::uint8_t qos, bool retain,
                            const std::string& msg_id, const std::string& uuid);

// The envelope of one result shard, from the shard's stored Response record: its topic and
// payload, QoS 1 and the retain flag, and the user properties ACK "0", messageId (= `msg_id`),
// then uuid, seq, tag, sign and total copied from the record (empty when the record lacks
// them; all seven are always sent).
types::Publish Response(const std::string& msg_id, const types::Publish& record);

}  // namespace oska::utils
