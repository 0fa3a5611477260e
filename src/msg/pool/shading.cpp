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

std::string Adler32(std::string_view text) {
  uLong sum = adler32_z(0L, Z_NULL, 0);
  sum = adler32_z(sum, reinterpret_cast<const Bytef*>(text.data()), text.size());
  return std::to_string(sum);
}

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

base::Result<std::string> quoteGBK(std::string_view text) {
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
    std::size_t offset = text.size() - in_left;
    if (err == EILSEQ || err == EINVAL) {
      return base::Error(fmt::format(
          "quoteGBK: the character at byte offset {} is not valid UTF-8 or has no GBK form",
          offset));
    }
    return base::Error(fmt::format("quoteGBK: conversion to GBK failed at byte offset {}: {}",
                                   offset, std::strerror(err)));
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

  shading.Sign = Adler32(text);
  std::string quoted;
  if (quote) {
    auto q = quoteGBK(text);
    if (!q.ok()) return q.error();
    quoted = std::move(q).value();
    text = quoted;
  }
  shading.Total = std::to_string(text.size());
  shading.Pieces.reserve((text.size() + size - 1) / size);
  std::int64_t seq = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += size) {
    shading.Pieces.push_back({std::string(text.substr(pos, size)), seq++});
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
