// Text codecs the management server applies to what the agent sends: the Adler-32 sign of a
// result, and the GBK percent-encoding of a multi-shard encrypted result, in both directions.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace oska::sim {

// Adler-32 (RFC 1950) of the bytes of `data`.
std::uint32_t Adler32(std::string_view data);

// Number of Unicode code points in `text`; an error when `text` is not valid UTF-8.
base::Result<std::size_t> CountCodePoints(std::string_view text);

// UTF-8 -> GBK bytes -> ASCII letters, digits and "-_.~" kept, every other byte as "%XX".
base::Result<std::string> QuoteGBK(std::string_view utf8);

// The inverse: "%XX" escapes decoded (upper- or lower-case hex), the bytes read as GBK and returned
// as UTF-8. Any other character than the kept set and well-formed escapes is refused, since a
// quoted text is pure ASCII.
base::Result<std::string> UnquoteGBK(std::string_view quoted);

}  // namespace oska::sim
