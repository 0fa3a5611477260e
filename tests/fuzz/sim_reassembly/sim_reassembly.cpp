// The simulator's reassembly of result shards, which the benchmarks and end-to-end tests trust
// to tell a good result from a damaged one.
//
// Two forms of input. "A" then a size byte, a flags byte and a text: the agent's own cutter
// shards the text (percent-encoded and encrypted when flag bit 0 is set, as with the payload
// cipher on), and the shards arrive shuffled with repeats; the result must be complete exactly
// when the last missing shard arrives, and equal to the text. Anything else: a flags byte (bit 0:
// cipher) and lines of "seq<TAB>sign<TAB>total<TAB>payload" as a peer might send them; nothing
// may crash, and a result called complete must carry the Adler-32 its shards claim.
#include <cstddef>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "codec.h"
#include "fuzz/fuzz_check.h"
#include "msg/pool/shading.h"
#include "reassembly.h"
#include "utils/aes_cipher.h"

namespace {

using oska::sim::AssemblyState;
using oska::sim::Shard;

const oska::utils::AESCipher& Cipher() {
  static const auto cipher = *oska::utils::AESCipher::Create(
      oska::utils::PayloadKey("0123456789abcdefghijABCDEFGHIJ01", "A1b2C3d4E5f6G7h8"));
  return cipher;
}

void AgentCut(std::string_view input) {
  if (input.size() < 3) return;
  const std::size_t size = 1 + static_cast<unsigned char>(input[1]) % 64;
  const auto flags = static_cast<unsigned char>(input[2]);
  const bool cipher = (flags & 1) != 0;
  const std::string_view text = input.substr(3);
  if (text.empty()) return;  // the agent never sends an empty result

  auto cut = oska::pool::MsgShading(text, size, cipher);
  FUZZ_CHECK(cut.ok(), "the agent's cutter failed");
  std::vector<Shard> shards;
  for (const auto& piece : cut->Pieces) {
    std::string payload = piece.Body;
    if (cipher) {
      auto sealed = Cipher().Encrypt(payload);
      FUZZ_CHECK(sealed.ok(), "encryption failed");
      payload = *sealed;
    }
    shards.push_back({std::to_string(piece.Seq), cut->Sign, cut->Total, payload});
  }

  // A delivery order with repeats, the way retries and redeliveries mix them.
  std::minstd_rand rng(static_cast<unsigned>(std::hash<std::string_view>()(input)));
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < shards.size(); ++i) {
    order.push_back(i);
    if (rng() % 4 == 0) order.push_back(i);
  }
  std::shuffle(order.begin(), order.end(), rng);

  oska::sim::ShardCollector collector(cipher ? &Cipher() : nullptr);
  std::set<std::size_t> seen;
  for (std::size_t i : order) {
    seen.insert(i);
    auto state = collector.Add(shards[i]);
    if (seen.size() < shards.size()) {
      FUZZ_CHECK(state.state == AssemblyState::kIncomplete,
                 "complete or invalid before every shard arrived: " + state.detail);
      continue;
    }
    FUZZ_CHECK(state.state == AssemblyState::kComplete,
               "the agent's own shards do not reassemble: " + state.detail);
    if (cut->Replaced == 0) {
      FUZZ_CHECK(state.result == text, "reassembled a different text");
    }
  }
}

void PeerShards(std::string_view input) {
  if (input.empty()) return;
  const bool cipher = (static_cast<unsigned char>(input[0]) & 1) != 0;
  input.remove_prefix(1);
  std::vector<Shard> shards;
  while (!input.empty()) {
    std::size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    std::string_view fields[4];
    for (int f = 0; f < 3; ++f) {
      std::size_t tab = line.find('\t');
      fields[f] = line.substr(0, tab);
      line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
    }
    fields[3] = line;
    shards.push_back({std::string(fields[0]), std::string(fields[1]), std::string(fields[2]),
                      std::string(fields[3])});
  }
  auto all = oska::sim::Reassemble(shards, cipher ? &Cipher() : nullptr);
  if (all.state != AssemblyState::kComplete) {
    FUZZ_CHECK(!all.detail.empty(), "an unfinished result without a reason");
    return;
  }
  const std::string& sign = shards.front().sign;
  if (!sign.empty()) {
    FUZZ_CHECK(std::to_string(oska::sim::Adler32(all.result)) == sign ||
                   std::stoull(sign) == oska::sim::Adler32(all.result),
               "complete with a wrong sign");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  oska::fuzz::NoThrow([&] {
    if (!input.empty() && input[0] == 'A') {
      AgentCut(input);
    } else {
      PeerShards(input);
    }
  });
  return 0;
}
