// Standard Base64 (RFC 4648 alphabet with '+' and '/', '=' padding, no line breaks), used for the
// byte fields of the message records and for the payload cipher's wire form.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace oska::base {

std::string Base64Encode(std::string_view data);

// The length of the Base64 text of `size` bytes.
constexpr std::size_t Base64EncodedSize(std::size_t size) { return (size + 2) / 3 * 4; }

// Writes the Base64 text of `data` to `out`, which holds Base64EncodedSize(data.size()) chars,
// for callers that encode in pieces into one buffer (each piece but the last a multiple of 3).
void Base64EncodeInto(std::string_view data, char* out);

// Decodes padded standard Base64. Line breaks (CR, LF) are skipped, as some encoders wrap their
// output; anything else outside the alphabet, missing padding or text after the padding gives
// "illegal base64 data at input byte N", N counting from 0 in `text`.
base::Result<std::string> Base64Decode(std::string_view text);

}  // namespace oska::base
