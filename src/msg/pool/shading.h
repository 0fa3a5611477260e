// Turning a handler's result into the shards the server receives: the cut into pieces of at most
// shading_mtu bytes with their integrity fields, the GBK percent-encoding applied before a cut
// when the payload cipher is on, and the shard records with their ready publications.
//
// All functions are pure apart from the error line GetResult logs; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "config/options.h"
#include "log/logger.h"
#include "types/message.h"
#include "utils/aes_cipher.h"

namespace oska::pool {

// One piece of a result text.
struct MShading {
  std::string Body;      // body
  std::int64_t Seq = 0;  // seq, from 0

  friend bool operator==(const MShading&, const MShading&) = default;
};
void to_json(nlohmann::ordered_json& j, const MShading& v);
void from_json(const nlohmann::ordered_json& j, MShading& v);

struct Shading {
  std::vector<MShading> Pieces;
  // Both empty when the text fits in one piece. Otherwise sign is the Adler-32 of the original
  // text in decimal, and total the decimal length of the text that was cut (after
  // percent-encoding, when applied).
  std::string Sign;
  std::string Total;
  // Characters the GBK encoding replaced by '?'.
  std::size_t Replaced = 0;
};

// A run of bytes of a text.
struct TextSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
};

// How MsgShading cuts a text, worked out in one pass that keeps nothing of the quoted text.
struct ShadingPlan {
  std::uint64_t Size = 0;    // bytes per piece
  bool Fits = false;         // the text is one piece, as it is
  bool Quote = false;        // the pieces are cut from the percent-encoded text
  std::size_t Count = 0;     // pieces
  std::string Sign;          // as in Shading
  std::string Total;         // as in Shading
  std::size_t Replaced = 0;  // as in Shading
};
base::Result<ShadingPlan> PlanShading(std::string_view text, std::uint64_t size, bool quote);

// Hands the pieces of `text` to `fn` in Seq order, one at a time, as `plan` cuts them; the
// first error from `fn` ends the walk and is returned.
base::Status ForEachPiece(std::string_view text, const ShadingPlan& plan,
                          const std::function<base::Status(MShading)>& fn);

// Cuts `text` into pieces of `size` bytes (the last one shorter) at byte boundaries. The text is
// percent-encoded first when `quote` is set and it does not fit in one piece; the sign is then
// that of the text with each character GBK lacks replaced by '?'. A size of 0 is an error.
base::Result<Shading> MsgShading(std::string_view text, std::uint64_t size, bool quote);

// The text in GBK, with ASCII letters, digits and -_.~ kept and every other byte as %XX
// (upper-case hexadecimal); the result is pure ASCII. A character GBK does not have, and a byte
// that is not part of a well-formed UTF-8 character, become '?' (%3F); each such run of the
// input is added to `replaced` when given. Fails only when the system has no GBK converter.
base::Result<std::string> quoteGBK(std::string_view text,
                                   std::vector<TextSpan>* replaced = nullptr);

// quoteGBK without holding its output: the quoted text goes to `sink` in runs of a few
// kilobytes, and each replaced run of the input to `on_replaced` (which may be empty).
using TextSink = std::function<base::Status(std::string_view run)>;
base::Status QuoteGBKTo(std::string_view text, const TextSink& sink,
                        const std::function<void(TextSpan)>& on_replaced);

struct ResultShards {
  types::MessageExtend Last;
  std::vector<types::MessageExtend> Members;  // in Seq order
};

// Receives one shard record of a result; an error ends the cut.
using ShardSink = std::function<base::Status(const types::MessageExtend& shard)>;

// The shard records of `result` as GetResult makes them, handed to `sink` in Seq order one at a
// time, so that a large result is never held as pieces, payloads and records at once. Returns
// the last shard's record, which becomes the task record once every shard is stored.
base::Result<types::MessageExtend> ForEachShard(
    std::string_view result, const config::AgentOptions& options, const log::Logger& logger,
    const types::MessageExtend& task, const utils::AESCipher* cipher, const ShardSink& sink);

// The shard records of `result`, the answer to `task`, as the store keeps them (keys
// "oska_member_<messageId>_<seq>"). With cipher_enable each payload is encrypted with `cipher`,
// which must then be given; a missing cipher or a failed encryption logs "加密失败:..." and
// fails the whole result, as does a configuration without its base or mqtt section.
base::Result<ResultShards> GetResult(std::string_view result, const config::AgentOptions& options,
                                     const log::Logger& logger, const types::MessageExtend& task,
                                     const utils::AESCipher* cipher);

}  // namespace oska::pool
