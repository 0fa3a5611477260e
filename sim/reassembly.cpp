/*
 * Rebuilds one result from its shards. Add checks each shard and stores it in a map ordered by
 * numeric seq, then Evaluate recomputes the whole state from the stored pieces. Only Add's
 * contradictions are kept in fault_; Evaluate's findings are worked out again on every call.
 * Reassemble drives one collector over a vector and stops at the first invalid state.
 */
#include "reassembly.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "codec.h"

namespace oska::sim {
namespace {

// Plain decimal digits only: no sign, no blanks, no empty text.
template <class T>
std::optional<T> ParseDecimal(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value too large for T, such as "4294967296" for std::uint32_t, makes from_chars report out
  // of range, so it is rejected rather than wrapped.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Assembly Invalid(std::string detail) {
  return Assembly{AssemblyState::kInvalid, "", std::move(detail)};
}
Assembly Incomplete(std::string detail) {
  return Assembly{AssemblyState::kIncomplete, "", std::move(detail)};
}

}  // namespace

Assembly ShardCollector::Add(const Shard& shard) {
  if (!fault_.empty()) return Invalid(fault_);
  auto seq = ParseDecimal<std::uint64_t>(shard.seq);
  if (!seq) {
    fault_ = fmt::format("seq \"{}\" is not a decimal number", shard.seq);
    return Invalid(fault_);
  }
  if (!pieces_.empty()) {
    const Piece& first = pieces_.begin()->second;
    // Every stored piece passed this same check, so comparing with the first one compares with all
    // of them.
    if (shard.sign != first.sign || shard.total != first.total) {
      fault_ =
          fmt::format("seq {} has sign \"{}\" and total \"{}\", other shards \"{}\" and \"{}\"",
                      *seq, shard.sign, shard.total, first.sign, first.total);
      return Invalid(fault_);
    }
  }
  // Repeats are compared on the raw payload, before decryption; an identical repeat is not stored
  // again and only re-evaluates.
  if (auto it = pieces_.find(*seq); it != pieces_.end()) {
    if (it->second.raw != shard.payload) {
      fault_ = fmt::format("seq {} arrived twice with different payloads", *seq);
      return Invalid(fault_);
    }
    return Evaluate();
  }
  Piece piece{shard.sign, shard.total, shard.payload, shard.payload};
  if (cipher_ != nullptr) {
    auto plain = cipher_->Decrypt(shard.payload);
    if (!plain.ok()) {
      fault_ = fmt::format("seq {} does not decrypt: {}", *seq, plain.error().text());
      return Invalid(fault_);
    }
    piece.text = std::move(*plain);
  }
  pieces_.emplace(*seq, std::move(piece));
  return Evaluate();
}

Assembly ShardCollector::Evaluate() const {
  if (!fault_.empty()) return Invalid(fault_);
  if (pieces_.empty()) return Incomplete("no shard yet");
  const Piece& first = pieces_.begin()->second;

  // A result of one shard carries neither sign nor total, and is never quoted.
  if (first.sign.empty() && first.total.empty()) {
    // A lone result must be exactly seq 0; the message names the highest seq held.
    if (pieces_.size() != 1 || pieces_.begin()->first != 0) {
      return Invalid(fmt::format("shard seq {} without sign and total, but only seq 0 may be alone",
                                 pieces_.rbegin()->first));
    }
    return Assembly{AssemblyState::kComplete, first.text, ""};
  }
  if (first.sign.empty() || first.total.empty()) {
    return Invalid(fmt::format("sign \"{}\" and total \"{}\" must be both set or both empty",
                               first.sign, first.total));
  }
  auto total = ParseDecimal<std::uint64_t>(first.total);
  if (!total) return Invalid(fmt::format("total \"{}\" is not a decimal number", first.total));
  auto sign = ParseDecimal<std::uint32_t>(first.sign);
  if (!sign) return Invalid(fmt::format("sign \"{}\" is not a 32-bit decimal number", first.sign));

  std::uint64_t have = 0;
  std::optional<std::uint64_t> missing;
  std::uint64_t expect = 0;
  // Walks the seqs in ascending order and records the first gap: for seqs 0, 1 and 3, expect
  // becomes 1, then 2, then seq 3 differs, so missing is 2.
  for (const auto& [seq, piece] : pieces_) {
    if (piece.text.empty()) return Invalid(fmt::format("seq {} is empty", seq));
    if (seq != expect && !missing) missing = expect;
    expect = seq + 1;
    have += piece.text.size();
  }
  if (have > *total) {
    return Invalid(fmt::format("shards hold {} bytes, more than total {}", have, *total));
  }
  // Too few bytes is only incomplete, naming the first gap if there is one. Having every byte
  // while a seq is absent cannot be fixed by waiting, so it is invalid.
  if (have < *total) {
    if (missing)
      return Incomplete(fmt::format("seq {} missing; {} of {} bytes", *missing, have, *total));
    return Incomplete(fmt::format("{} of {} bytes", have, *total));
  }
  if (missing) {
    return Invalid(fmt::format("total {} reached although seq {} is missing", *total, *missing));
  }
  // The agent cuts at a fixed size, so only the last piece may be shorter.
  std::size_t size = first.text.size();
  // Reached only without gaps, so the first piece is seq 0. With a first piece of 4 bytes, sizes
  // 4, 4, 2 pass; 4, 3, 4 fails at the middle one; and 4, 4, 5 fails at the last.
  for (auto it = pieces_.begin(); it != pieces_.end(); ++it) {
    bool last = std::next(it) == pieces_.end();
    if ((!last && it->second.text.size() != size) || it->second.text.size() > size) {
      return Invalid(
          fmt::format("seq {} is {} bytes, seq 0 is {}", it->first, it->second.text.size(), size));
    }
  }

  std::string joined;
  joined.reserve(*total);
  for (const auto& [seq, piece] : pieces_) joined += piece.text;
  if (cipher_ != nullptr) {
    // The sign covers the un-quoted text, so un-quoting comes before Adler32. The single-shard
    // path above returns its text with neither step.
    auto plain = UnquoteGBK(joined);
    if (!plain.ok()) return Invalid("result does not un-quote: " + plain.error().text());
    joined = std::move(*plain);
  }
  std::uint32_t computed = Adler32(joined);
  if (computed != *sign) {
    return Invalid(
        fmt::format("sign {} does not match the Adler-32 {} of the result", *sign, computed));
  }
  return Assembly{AssemblyState::kComplete, std::move(joined), ""};
}

Assembly Reassemble(const std::vector<Shard>& shards, const utils::AESCipher* cipher) {
  ShardCollector collector(cipher);
  // With no shards this is Incomplete "no shard yet", which is what an empty vector returns.
  Assembly state = collector.state();
  for (const Shard& s : shards) {
    state = collector.Add(s);
    if (state.state == AssemblyState::kInvalid) return state;
  }
  return state;
}

}  // namespace oska::sim
