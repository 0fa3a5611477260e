#include "msg/pool/shading.h"

#include <errno.h>
#include <fmt/format.h>
#include <iconv.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <memory>

namespace oska::pool {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void AppendQuoted(std::string& out, const char* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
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

}  // namespace

base::Result<std::string> quoteGBK(std::string_view text, std::vector<TextSpan>* replaced) {
  iconv_t raw = iconv_open("GBK", "UTF-8");
  if (raw == reinterpret_cast<iconv_t>(-1)) {
    return base::Error(
        fmt::format("quoteGBK: no converter from UTF-8 to GBK: {}", std::strerror(errno)));
  }
  std::unique_ptr<void, IconvCloser> cd(raw);

  std::string out;
  out.reserve(text.size() * 3);
  // iconv wants a mutable input pointer but does not write through it.
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  std::array<char, 4096> buf;
  while (in_left > 0) {
    char* dst = buf.data();
    std::size_t dst_left = buf.size();
    std::size_t rc = iconv(raw, &in, &in_left, &dst, &dst_left);
    int err = errno;
    AppendQuoted(out, buf.data(), buf.size() - dst_left);
    if (rc != static_cast<std::size_t>(-1)) continue;
    if (err == E2BIG) continue;
    const std::size_t offset = text.size() - in_left;
    if (err != EILSEQ && err != EINVAL) {
      return base::Error(fmt::format("quoteGBK: conversion to GBK failed at byte offset {}: {}",
                                     offset, std::strerror(err)));
    }
    // A character GBK does not have (or a byte that is no character at all) must not cost the
    // result: it goes out as a question mark, and the rest of the text as it is.
    std::size_t skip = Utf8SequenceLength(text.substr(offset));
    if (skip == 0) skip = 1;
    AppendQuoted(out, "?", 1);
    if (replaced != nullptr) replaced->push_back({offset, skip});
    in += skip;
    in_left -= skip;
    iconv(raw, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

base::Result<Shading> MsgShading(std::string_view text, std::uint64_t size, bool quote) {
  // A zero size would never advance the cut.
  if (size == 0) return base::Error("shading_mtu must be at least 1");

  Shading shading;
  if (size >= text.size()) {
    shading.Pieces.push_back({std::string(text), 0});
    return shading;
  }

  std::string quoted;
  std::vector<TextSpan> replaced;
  if (quote) {
    auto q = quoteGBK(text, &replaced);
    if (!q.ok()) return q.error();
    quoted = std::move(q).value();
  }
  // The sign covers the text the server rebuilds: with a character replaced, that is the text
  // with the question mark in its place.
  uLong sum = adler32_z(0L, Z_NULL, 0);
  std::size_t pos = 0;
  for (const TextSpan& span : replaced) {
    sum = adler32_z(sum, reinterpret_cast<const Bytef*>(text.data() + pos), span.offset - pos);
    sum = adler32_z(sum, reinterpret_cast<const Bytef*>("?"), 1);
    pos = span.offset + span.length;
  }
  sum = adler32_z(sum, reinterpret_cast<const Bytef*>(text.data() + pos), text.size() - pos);
  shading.Sign = std::to_string(sum);
  shading.Replaced = replaced.size();
  if (quote) text = quoted;

  shading.Total = std::to_string(text.size());
  shading.Pieces.reserve((text.size() + size - 1) / size);
  std::int64_t seq = 0;
  for (std::size_t at = 0; at < text.size(); at += size) {
    shading.Pieces.push_back({std::string(text.substr(at, size)), seq++});
  }
  return shading;
}

base::Result<ResultShards> GetResult(std::string_view result, const config::AgentOptions& options,
                                     const log::Logger& logger, const types::MessageExtend& task,
                                     const utils::AESCipher* cipher) {
  const config::AgentConfig* cfg = options.AgentConfig.get();
  if (cfg == nullptr || cfg->Base == nullptr || cfg->Mqtt == nullptr) {
    return base::Error("configuration has no base or mqtt section");
  }
  const bool cipher_enable = cfg->Base->CipherEnable;

  auto cut = MsgShading(result, cfg->Mqtt->ShadingMTU, cipher_enable);
  if (!cut.ok()) return cut.error();
  const Shading& shading = cut.value();
  if (shading.Replaced > 0) {
    logger.Warnf("result holds {} characters that GBK cannot represent; they are sent as ?",
                 shading.Replaced);
  }

  std::vector<std::string> keys;
  keys.reserve(shading.Pieces.size());
  for (const MShading& piece : shading.Pieces) {
    keys.push_back(fmt::format("oska_member_{}_{}", task.MsgKey, piece.Seq));
  }

  const std::string tag =
      task.Request && task.Request->Properties ? task.Request->Properties->User.Get("tag") : "";

  ResultShards out;
  out.Members.reserve(shading.Pieces.size());
  for (std::size_t i = 0; i < shading.Pieces.size(); ++i) {
    const MShading& piece = shading.Pieces[i];

    auto publish = std::make_shared<types::Publish>();
    publish->QoS = 1;
    publish->Topic = cfg->Mqtt->ReturnTopic;
    publish->Retain = cfg->Mqtt->Retain;
    if (cipher_enable) {
      base::Result<std::string> sealed =
          cipher != nullptr ? cipher->Encrypt(piece.Body)
                            : base::Result<std::string>(base::Error("payload cipher not loaded"));
      if (!sealed.ok()) {
        logger.Errorf("加密失败:{}", sealed.error().text());
        return sealed.error();
      }
      publish->Payload = std::move(sealed).value();
    } else {
      publish->Payload = piece.Body;
    }
    auto props = std::make_shared<types::PublishProperties>();
    props->User = {
        {"sign", shading.Sign},
        {"total", shading.Total},
        {"ACK", "0"},
        {"messageId", task.MsgKey},
        {"uuid", cfg->Base->UUID},
        {"seq", std::to_string(piece.Seq)},
        {"tag", tag},
    };
    publish->Properties = std::move(props);

    types::MessageExtend shard;
    shard.MemberKey = keys[i];
    shard.Lable = keys;
    shard.MsgType = task.MsgType;
    shard.MsgKey = task.MsgKey;
    shard.Body = task.Body;
    shard.Request = task.Request;
    shard.Response = std::move(publish);
    out.Members.push_back(std::move(shard));
  }
  out.Last = out.Members.back();
  return out;
}

}  // namespace oska::pool
