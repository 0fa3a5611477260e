/*
 * Builds the plaintext a task is published in: an eight-digit count of the body's code points, a
 * four-digit type, then the body. A message type arrives either as a numeric code or as a name
 * looked up in a fixed table. A task body must be a JSON object, and it is given a messageId when
 * it lacks one. Message IDs come from OpenSSL's random source, with a clock fallback. Callers
 * prepare the body before building the envelope, because the length is taken from the final text.
 */
#include "envelope.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "codec.h"

namespace oska::sim {
namespace {

// The largest count that eight decimal digits can hold; BuildEnvelope refuses any body longer than
// this.
constexpr std::size_t kMaxBodyCodePoints = 99999999;

struct NamedType {
  std::string_view name;
  int code;
};

// Names ParseMessageType accepts beside numeric codes; a match must be exact and case-sensitive,
// and the codes are not contiguous (16 is followed by 23).
constexpr NamedType kTypes[] = {
    {"CONFIG_DIFF", 2},
    {"WRITECONFIG", 3},
    {"PATCHINSTALL", 4},
    {"PATCHUPDATE", 5},
    {"SCRIPT", 6},
    {"CONFIGREMIND", 7},
    {"PATCHREMIND", 8},
    {"AGENTUPDATE", 9},
    {"AGENTUNINSTALL", 10},
    {"PATCHROllBACK", 11},
    {"REGISTER", 12},
    {"SPUPGRADE", 13},
    {"SCANISSUE", 14},
    {"MONITORSCRIPT", 15},
    {"REPOMIRROR", 16},
    {"OSREGISTER", 23},
    {"OSSWITCH", 31},
    {"SECURITYREINFORCEINSTALL", 32},
    {"SECURITYREINFORCEUNINSTALL", 33},
    {"SECURITYREINFORCEUPDATE", 34},
    {"SECURITYREINFORCESCAN", 35},
    {"SECURITYREINFORCEEXEC", 36},
    {"SECURITYREINFORCEUNDO", 37},
};

}  // namespace

base::Result<std::string> BuildEnvelope(int type, std::string_view body) {
  if (type < 0 || type > 9999) {
    return base::Error(fmt::format("message type {} does not fit in four digits", type));
  }
  // The length counts code points, not bytes: a body that is the two-byte "é" counts 1, giving the
  // prefix 00000001.
  auto length = CountCodePoints(body);
  if (!length.ok()) return base::Error("body is not UTF-8: " + length.error().text());
  if (*length > kMaxBodyCodePoints) {
    return base::Error(fmt::format("body of {} characters does not fit in eight digits", *length));
  }
  // Zero-padded fields, e.g. type 6 and a body of 12 code points give "000000120006" followed by
  // the body.
  std::string out = fmt::format("{:08d}{:04d}", *length, type);
  out.append(body);
  return out;
}

base::Result<int> ParseMessageType(std::string_view text) {
  // Up to four digits are read as a code directly, so "0006" and "6" both give 6; four digits
  // cannot exceed 9999, so from_chars needs no range check. Any other text goes to the name table.
  if (!text.empty() && text.size() <= 4 &&
      text.find_first_not_of("0123456789") == std::string_view::npos) {
    int code = 0;
    std::from_chars(text.data(), text.data() + text.size(), code);
    return code;
  }
  for (const auto& t : kTypes) {
    if (t.name == text) return t.code;
  }
  return base::Error(
      fmt::format("unknown message type \"{}\" (give a code 0-9999 or a name)", std::string(text)));
}

base::Result<TaskBody> PrepareBody(std::string_view body, const std::string& fallback_id) {
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return base::Error("body is not a JSON object");
  }
  auto it = j.find("messageId");
  // When the key is absent, the body is serialized again compactly with the fallback ID added last
  // (ordered_json keeps key order), so the bytes sent can differ from the input.
  if (it == j.end()) {
    j["messageId"] = fallback_id;
    return TaskBody{j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict), fallback_id};
  }
  if (!it->is_string()) return base::Error("messageId of the body is not a string");
  // The body goes out exactly as given, so that what a test wrote is what the agent reads.
  return TaskBody{std::string(body), it->get<std::string>()};
}

std::string NewMessageId() {
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes returns 1 on success. On failure, each byte takes one of the eight low-order bytes
  // of the steady clock count, so the 16 bytes are those eight bytes twice over.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Uniqueness, not secrecy, matters here; fall back to the clock.
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<unsigned char>(now >> ((i % 8) * 8));
    }
  }
  std::string out;
  // Two hex digits per byte give 32 characters.
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace oska::sim
