// Reassembly and verification of a result the agent sends in shards, as the management server
// does it: every shard carries its seq, and a result of more than one shard also the byte length
// of the whole cut text (`total`) and the Adler-32 of the whole result (`sign`).
//
// ShardCollector owns its shards; it is not thread-safe (one collector per message, driven by
// one thread). Reassemble is a pure function.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "utils/aes_cipher.h"

namespace oska::sim {

// One result publication as received: its user properties and payload.
struct Shard {
  std::string seq;
  std::string sign;
  std::string total;
  std::string payload;
};

enum class AssemblyState {
  kIncomplete,  // nothing wrong so far, more shards are needed
  kComplete,    // the whole result arrived and its checks hold
  kInvalid,     // the shards contradict each other or the checks fail; waiting will not help
};

struct Assembly {
  AssemblyState state = AssemblyState::kIncomplete;
  std::string result;  // the verified result text (UTF-8) when complete
  std::string detail;  // what is missing or wrong otherwise
};

// Collects the shards of one result. Shards may come in any order and more than once; a repeat
// must carry the same payload. With a cipher the payloads are decrypted, and a result of more
// than one shard is un-quoted from its GBK percent-encoding before the sign is checked.
class ShardCollector {
 public:
  // `cipher` may be null (payloads are plaintext); when set it must outlive the collector.
  explicit ShardCollector(const utils::AESCipher* cipher) : cipher_(cipher) {}

  // Adds one shard and tells where the result stands. Once invalid, it stays invalid.
  Assembly Add(const Shard& shard);
  Assembly state() const { return Evaluate(); }

 private:
  struct Piece {
    std::string sign;
    std::string total;
    std::string raw;   // payload as received, to compare repeats
    std::string text;  // payload after decryption
  };

  Assembly Evaluate() const;

  const utils::AESCipher* cipher_;
  std::map<std::uint64_t, Piece> pieces_;
  std::string fault_;  // first contradiction seen, sticky
};

// All shards at once: Complete, Incomplete or Invalid as for the collector.
Assembly Reassemble(const std::vector<Shard>& shards, const utils::AESCipher* cipher);

}  // namespace oska::sim
