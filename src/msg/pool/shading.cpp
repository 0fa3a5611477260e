#include "msg/pool/shading.h"

#include <errno.h>
#include <fmt/format.h>
#include <iconv.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace oska::pool {
namespace {

constexpr bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Each byte's percent-encoded form, looked up rather than branched on: whether a byte of
// ordinary output is kept or escaped is close to random, and the branch mispredicts.
struct QuotedForm {
  char text[3];
  std::uint8_t size;
};

constexpr std::array<QuotedForm, 256> MakeQuotedForms() {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::array<QuotedForm, 256> forms{};
  for (unsigned c = 0; c < 256; ++c) {
    if (Unreserved(static_cast<unsigned char>(c))) {
      forms[c] = {{static_cast<char>(c), 0, 0}, 1};
    } else {
      forms[c] = {{'%', kHex[c >> 4], kHex[c & 0x0F]}, 3};
    }
  }
  return forms;
}
constexpr std::array<QuotedForm, 256> kQuotedForms = MakeQuotedForms();

// Writes the percent-encoded `bytes` at `out`, which has room for 3 bytes per input byte;
// returns the end of what was written.
char* QuoteInto(char* out, std::string_view bytes) {
  for (char ch : bytes) {
    const QuotedForm& form = kQuotedForms[static_cast<unsigned char>(ch)];
    std::memcpy(out, form.text, 3);
    out += form.size;
  }
  return out;
}

std::size_t QuotedSize(std::string_view bytes) {
  std::size_t n = 0;
  for (char ch : bytes) n += kQuotedForms[static_cast<unsigned char>(ch)].size;
  return n;
}

void AppendQuoted(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  out.resize(start + 3 * bytes.size());
  char* end = QuoteInto(out.data() + start, bytes);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

// Length of the leading run of ASCII bytes, eight at a time.
std::size_t AsciiPrefix(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

}  // namespace

void to_json(nlohmann::ordered_json& j, const MShading& v) {
  j = nlohmann::ordered_json{{"body", v.Body}, {"seq", v.Seq}};
}

void from_json(const nlohmann::ordered_json& j, MShading& v) {
  v.Body = j.value("body", std::string());
  v.Seq = j.value("seq", std::int64_t{0});
}

namespace {

// Length of the UTF-8 sequence that starts `text` if it is a well-formed one, else 0.
std::size_t Utf8SequenceLength(std::string_view text) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  auto cont = [&](std::size_t i) { return i < text.size() && (at(i) & 0xC0) == 0x80; };
  const unsigned char c = at(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c >= 0xF0 && c <= 0xF4) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// The text in GBK, handed to `sink` in runs: ASCII straight from the text, the rest as the
// converter writes it, and a question mark for each character GBK lacks.
base::Status ConvertGBKTo(std::string_view text, const TextSink& sink,
                          const std::function<void(TextSpan)>& on_replaced) {
  iconv_t raw = iconv_open("GBK", "UTF-8");
  if (raw == reinterpret_cast<iconv_t>(-1)) {
    return base::Error(
        fmt::format("quoteGBK: no converter from UTF-8 to GBK: {}", std::strerror(errno)));
  }
  std::unique_ptr<void, IconvCloser> cd(raw);

  auto is_ascii = [&](std::size_t i) { return static_cast<unsigned char>(text[i]) < 0x80; };
  std::array<char, 4096> buf;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII is the same bytes in GBK, and most output is ASCII: it skips the converter.
    const std::size_t ascii = AsciiPrefix(text.substr(pos));
    if (ascii > 0) {
      if (auto s = sink(text.substr(pos, ascii)); !s.ok()) return s;
      pos += ascii;
      continue;
    }
    // The bytes up to the next ASCII one go through the converter. No well-formed character
    // spans an ASCII byte, so cutting there splits none.
    std::size_t end = pos;
    while (end < text.size() && !is_ascii(end)) ++end;
    // iconv wants a mutable input pointer but does not write through it.
    char* in = const_cast<char*>(text.data() + pos);
    std::size_t in_left = end - pos;
    while (in_left > 0) {
      char* dst = buf.data();
      std::size_t dst_left = buf.size();
      std::size_t rc = iconv(raw, &in, &in_left, &dst, &dst_left);
      int err = errno;
      if (dst_left < buf.size()) {
        if (auto s = sink({buf.data(), buf.size() - dst_left}); !s.ok()) return s;
      }
      if (rc != static_cast<std::size_t>(-1) || err == E2BIG) continue;
      const std::size_t offset = end - in_left;
      if (err != EILSEQ && err != EINVAL) {
        return base::Error(fmt::format("quoteGBK: conversion to GBK failed at byte offset {}: {}",
                                       offset, std::strerror(err)));
      }
      // A character GBK does not have (or a byte that is no character at all) must not cost
      // the result: it goes out as a question mark, and the rest of the text as it is.
      std::size_t skip = Utf8SequenceLength(text.substr(offset, end - offset));
      if (skip == 0) skip = 1;
      if (auto s = sink("?"); !s.ok()) return s;
      if (on_replaced) on_replaced({offset, skip});
      in += skip;
      in_left -= skip;
      iconv(raw, nullptr, nullptr, nullptr, nullptr);
    }
    pos = end;
  }
  return base::Ok();
}

}  // namespace

base::Status QuoteGBKTo(std::string_view text, const TextSink& sink,
                        const std::function<void(TextSpan)>& on_replaced) {
  constexpr std::size_t kRun = 4096;
  std::string run;
  run.reserve(kRun * 3);
  return ConvertGBKTo(
      text,
      [&](std::string_view gbk) {
        for (std::size_t at = 0; at < gbk.size(); at += kRun) {
          run.clear();
          AppendQuoted(run, gbk.substr(at, kRun));
          if (auto s = sink(run); !s.ok()) return s;
        }
        return base::Ok();
      },
      on_replaced);
}

base::Result<std::string> quoteGBK(std::string_view text, std::vector<TextSpan>* replaced) {
  std::string out;
  out.reserve(text.size() * 3);
  auto status = QuoteGBKTo(
      text,
      [&](std::string_view run) {
        out.append(run);
        return base::Ok();
      },
      [&](TextSpan span) {
        if (replaced != nullptr) replaced->push_back(span);
      });
  if (!status.ok()) return status.error();
  return out;
}

base::Result<ShadingPlan> PlanShading(std::string_view text, std::uint64_t size, bool quote) {
  // A zero size would never advance the cut.
  if (size == 0) return base::Error("shading_mtu must be at least 1");

  ShadingPlan plan;
  plan.Size = size;
  if (size >= text.size()) {
    plan.Fits = true;
    plan.Count = 1;
    return plan;
  }
  plan.Quote = quote;

  // The sign covers the text the server rebuilds: with a character replaced, that is the text
  // with the question mark in its place. Both fields come from one pass that keeps nothing of
  // the quoted text but its length.
  uLong sum = adler32_z(0L, Z_NULL, 0);
  std::size_t total = text.size();
  if (quote) {
    total = 0;
    std::size_t pos = 0;
    auto status = ConvertGBKTo(
        text,
        [&](std::string_view gbk) {
          total += QuotedSize(gbk);
          return base::Ok();
        },
        [&](TextSpan span) {
          sum =
              adler32_z(sum, reinterpret_cast<const Bytef*>(text.data() + pos), span.offset - pos);
          sum = adler32_z(sum, reinterpret_cast<const Bytef*>("?"), 1);
          pos = span.offset + span.length;
          ++plan.Replaced;
        });
    if (!status.ok()) return status.error();
    sum = adler32_z(sum, reinterpret_cast<const Bytef*>(text.data() + pos), text.size() - pos);
  } else {
    sum = adler32_z(sum, reinterpret_cast<const Bytef*>(text.data()), text.size());
  }
  plan.Sign = std::to_string(sum);
  plan.Total = std::to_string(total);
  plan.Count = (total + size - 1) / size;
  return plan;
}

base::Status ForEachPiece(std::string_view text, const ShadingPlan& plan,
                          const std::function<base::Status(MShading)>& fn) {
  if (plan.Fits) return fn({std::string(text), 0});
  if (!plan.Quote) {
    std::int64_t seq = 0;
    for (std::size_t at = 0; at < text.size(); at += plan.Size) {
      if (auto s = fn({std::string(text.substr(at, plan.Size)), seq++}); !s.ok()) return s;
    }
    return base::Ok();
  }
  // The text is quoted straight into the piece being filled, which is handed on as soon as it
  // is full, so that no more than one piece of the quoted text is held at a time. A byte whose
  // escape does not fit in what is left of a piece is split across two, as the cut is by bytes
  // of the quoted text.
  MShading piece;
  std::size_t used = 0;
  piece.Body.resize(plan.Size);
  auto hand_on = [&]() -> base::Status {
    piece.Body.resize(used);
    const std::int64_t next = piece.Seq + 1;
    if (auto s = fn(std::move(piece)); !s.ok()) return s;
    piece = MShading{};
    piece.Body.resize(plan.Size);
    piece.Seq = next;
    used = 0;
    return base::Ok();
  };
  auto status = ConvertGBKTo(
      text,
      [&](std::string_view gbk) -> base::Status {
        while (!gbk.empty()) {
          const std::size_t room = plan.Size - used;
          if (const std::size_t whole = std::min(gbk.size(), room / 3); whole > 0) {
            char* at = piece.Body.data() + used;
            used += static_cast<std::size_t>(QuoteInto(at, gbk.substr(0, whole)) - at);
            gbk.remove_prefix(whole);
            if (used == plan.Size) {
              if (auto s = hand_on(); !s.ok()) return s;
            }
            continue;
          }
          char escape[3];
          const auto size = static_cast<std::size_t>(QuoteInto(escape, gbk.substr(0, 1)) - escape);
          gbk.remove_prefix(1);
          for (std::size_t done = 0; done < size;) {
            const std::size_t take = std::min(size - done, plan.Size - used);
            std::memcpy(piece.Body.data() + used, escape + done, take);
            used += take;
            done += take;
            if (used == plan.Size) {
              if (auto s = hand_on(); !s.ok()) return s;
            }
          }
        }
        return base::Ok();
      },
      nullptr);
  if (!status.ok()) return status;
  if (used > 0) {
    piece.Body.resize(used);
    return fn(std::move(piece));
  }
  return base::Ok();
}

base::Result<Shading> MsgShading(std::string_view text, std::uint64_t size, bool quote) {
  auto plan = PlanShading(text, size, quote);
  if (!plan.ok()) return plan.error();
  Shading shading;
  shading.Sign = plan->Sign;
  shading.Total = plan->Total;
  shading.Replaced = plan->Replaced;
  shading.Pieces.reserve(plan->Count);
  auto status = ForEachPiece(text, *plan, [&](MShading piece) {
    shading.Pieces.push_back(std::move(piece));
    return base::Ok();
  });
  if (!status.ok()) return status.error();
  return shading;
}

base::Result<types::MessageExtend> ForEachShard(
    std::string_view result, const config::AgentOptions& options, const log::Logger& logger,
    const types::MessageExtend& task, const utils::AESCipher* cipher, const ShardSink& sink) {
  const config::AgentConfig* cfg = options.AgentConfig.get();
  if (cfg == nullptr || cfg->Base == nullptr || cfg->Mqtt == nullptr) {
    return base::Error("configuration has no base or mqtt section");
  }
  const bool cipher_enable = cfg->Base->CipherEnable;

  auto plan = PlanShading(result, cfg->Mqtt->ShadingMTU, cipher_enable);
  if (!plan.ok()) return plan.error();
  if (plan->Replaced > 0) {
    logger.Warnf("result holds {} characters that GBK cannot represent; they are sent as ?",
                 plan->Replaced);
  }
  if (cipher_enable && cipher == nullptr) {
    const base::Error err("payload cipher not loaded");
    logger.Errorf("加密失败:{}", err.text());
    return err;
  }

  std::vector<std::string> keys;
  keys.reserve(plan->Count);
  for (std::size_t seq = 0; seq < plan->Count; ++seq) {
    keys.push_back(fmt::format("oska_member_{}_{}", task.MsgKey, seq));
  }

  const std::string tag =
      task.Request && task.Request->Properties ? task.Request->Properties->User.Get("tag") : "";

  types::MessageExtend last;
  auto status = ForEachPiece(result, *plan, [&](MShading piece) -> base::Status {
    const auto seq = static_cast<std::size_t>(piece.Seq);
    if (seq >= keys.size()) return base::Error("result cut into more pieces than planned");

    auto publish = std::make_shared<types::Publish>();
    publish->QoS = 1;
    publish->Topic = cfg->Mqtt->ReturnTopic;
    publish->Retain = cfg->Mqtt->Retain;
    if (cipher_enable) {
      base::Result<std::string> sealed = cipher->Encrypt(piece.Body);
      if (!sealed.ok()) {
        logger.Errorf("加密失败:{}", sealed.error().text());
        return sealed.error();
      }
      publish->Payload = std::move(sealed).value();
    } else {
      publish->Payload = std::move(piece.Body);
    }
    std::string().swap(piece.Body);
    auto props = std::make_shared<types::PublishProperties>();
    props->User = {
        {"sign", plan->Sign},
        {"total", plan->Total},
        {"ACK", "0"},
        {"messageId", task.MsgKey},
        {"uuid", cfg->Base->UUID},
        {"seq", std::to_string(piece.Seq)},
        {"tag", tag},
    };
    publish->Properties = std::move(props);

    types::MessageExtend shard;
    shard.MemberKey = keys[seq];
    shard.Lable = keys;
    shard.MsgType = task.MsgType;
    shard.MsgKey = task.MsgKey;
    shard.Body = task.Body;
    shard.Request = task.Request;
    shard.Response = std::move(publish);
    if (auto s = sink(shard); !s.ok()) return s;
    if (seq + 1 == keys.size()) last = std::move(shard);
    return base::Ok();
  });
  if (!status.ok()) return status.error();
  if (last.MemberKey.empty()) return base::Error("result cut into fewer pieces than planned");
  return last;
}

base::Result<ResultShards> GetResult(std::string_view result, const config::AgentOptions& options,
                                     const log::Logger& logger, const types::MessageExtend& task,
                                     const utils::AESCipher* cipher) {
  ResultShards out;
  auto last =
      ForEachShard(result, options, logger, task, cipher, [&](const types::MessageExtend& shard) {
        out.Members.push_back(shard);
        return base::Ok();
      });
  if (!last.ok()) return last.error();
  out.Last = std::move(last).value();
  return out;
}

}  // namespace oska::pool
