// The task envelope as it comes off the broker. The first byte picks the form: 'C' means the rest
// is cipher text (Base64 of AES-256-CBC under a fixed test key), anything else that the rest is
// the plaintext envelope itself.
//
// Checked: nothing throws or crashes; a decoded record agrees with an independent reading of the
// envelope (eight ASCII digits of length, the body's code-point count, the messageId string) and
// decodes to the same record when written back out; the only error lines are the number parse
// errors; the masked form of a log line is always produced; encryption round trips.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "types/message.h"
#include "utils/aes_cipher.h"
#include "utils/envelope.h"

namespace {

using oska::fuzz::KeptLog;
using oska::fuzz::NoThrow;

const oska::utils::AESCipher& Cipher() {
  static const auto cipher = *oska::utils::AESCipher::Create(
      oska::utils::PayloadKey("0123456789abcdefghijABCDEFGHIJ01", "A1b2C3d4E5f6G7h8"));
  return cipher;
}

oska::types::PublishPtr Publication(std::string_view payload) {
  auto properties = std::make_shared<oska::types::PublishProperties>();
  properties->User = {{"ACK", "0"}, {"messageId", "m-1"}};
  auto p = std::make_shared<oska::types::Publish>();
  p->QoS = 1;
  p->Topic = "agent/u-1";
  p->Payload = std::string(payload);
  p->Properties = std::move(properties);
  return p;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
    if (n == 0 || i + n > s.size()) return false;
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

std::size_t CodePoints(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

void CheckPlaintext(std::string_view plaintext, const oska::types::PublishPtr& publication) {
  KeptLog log;
  auto records = oska::utils::GetMsgType(plaintext, publication, log.logger());
  FUZZ_CHECK(records.size() <= 1, "more than one record from one envelope");
  for (const auto& line : log.lines()) {
    // Debug lines show the publication; errors are only the length or type parse errors.
    if (line.starts_with("2 ")) {
      FUZZ_CHECK(line.starts_with("2 parsing \""), "unexpected error line: " + line);
    }
  }
  const std::string masked = oska::utils::MaskEnvelope(plaintext);
  FUZZ_CHECK(masked != "<envelope not shown>", "the masked form threw");
  if (records.empty()) return;

  const auto& r = records.front();
  FUZZ_CHECK(plaintext.size() >= 12, "a record from a text shorter than its prefix");
  std::int64_t length = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    FUZZ_CHECK(plaintext[i] >= '0' && plaintext[i] <= '9', "length is not ASCII digits");
    length = length * 10 + (plaintext[i] - '0');
  }
  FUZZ_CHECK(r.Length == length, fmt::format("length {} read as {}", length, r.Length));
  FUZZ_CHECK(r.MsgType >= -999 && r.MsgType <= 9999, "type beyond four characters");
  FUZZ_CHECK(ValidUtf8(r.Body), "body is not UTF-8");
  FUZZ_CHECK(CodePoints(r.Body) == static_cast<std::size_t>(length), "body length differs");
  auto body = nlohmann::json::parse(r.Body, nullptr, false);
  FUZZ_CHECK(body.is_object() && body.contains("messageId") && body["messageId"].is_string(),
             "record whose body has no messageId string");
  FUZZ_CHECK(body["messageId"].get<std::string>() == r.MsgKey, "message key differs");
  FUZZ_CHECK(r.Request == publication && r.Ack == "0", "publication not carried");
  FUZZ_CHECK(r.State == oska::types::MSG_INIT, "new record not in its initial state");

  // Written back out, the record reads the same.
  const std::string again = fmt::format("{:08d}{:04d}{}", r.Length, r.MsgType, r.Body);
  KeptLog quiet;
  auto back = oska::utils::GetMsgType(again, publication, quiet.logger());
  FUZZ_CHECK(back.size() == 1, "re-encoded envelope does not decode: " + again);
  FUZZ_CHECK(back[0].Length == r.Length && back[0].MsgType == r.MsgType && back[0].Body == r.Body &&
                 back[0].MsgKey == r.MsgKey,
             "re-encoded envelope decodes differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  NoThrow([&] {
    if (!input.empty() && input[0] == 'C') {
      const std::string_view cipher_text = input.substr(1);
      auto plain = Cipher().Decrypt(cipher_text);
      if (plain.ok()) {
        CheckPlaintext(*plain, Publication(cipher_text));
      } else {
        FUZZ_CHECK(!plain.error().text().empty(), "decryption failed without a reason");
      }
      auto sealed = Cipher().Encrypt(cipher_text);
      FUZZ_CHECK(sealed.ok(), "encryption failed");
      auto opened = Cipher().Decrypt(*sealed);
      FUZZ_CHECK(opened.ok() && *opened == cipher_text, "encryption does not round trip");
    } else {
      if (!input.empty() && input[0] == 'P') input.remove_prefix(1);
      CheckPlaintext(input, Publication(input));
      FUZZ_CHECK(oska::utils::GetMsgType(input, nullptr, KeptLog().logger()).empty(),
                 "a record without a publication");
    }
  });
  return 0;
}
