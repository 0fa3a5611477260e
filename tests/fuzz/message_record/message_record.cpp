// The JSON forms of the message records: task records and result shards (MessageExtend, the
// store's value format), the handler answers that shards carry (Result, ExecResult) and the
// server's answers (Msg, CVERespone). Every decoder gets every input.
//
// Checked: no decoder throws or crashes; whatever decodes is written back out and decodes to an
// equal record whose text form is the same again, so the store never rewrites a record into
// something else.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "types/message.h"

namespace {

template <class Decode>
void RoundTrip(std::string_view input, Decode decode, const char* name) {
  auto first = decode(input);
  if (!first.ok()) {
    FUZZ_CHECK(!first.error().text().empty(), std::string(name) + " failed without a reason");
    return;
  }
  if constexpr (requires { first->String(); }) (void)first->String();  // the log-line form
  const std::string text = oska::types::Marshal(*first);
  auto second = decode(text);
  FUZZ_CHECK(second.ok(), std::string(name) + " does not read its own form: " + text);
  FUZZ_CHECK(*second == *first, std::string(name) + " reads its own form differently: " + text);
  FUZZ_CHECK(oska::types::Marshal(*second) == text,
             std::string(name) + " writes a different form the second time: " + text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  oska::fuzz::NoThrow([&] {
    RoundTrip(input, oska::types::UnmarshalMessageExtend, "MessageExtend");
    RoundTrip(input, oska::types::UnmarshalResult, "Result");
    RoundTrip(input, oska::types::UnmarshalExecResult, "ExecResult");
    RoundTrip(input, oska::types::UnmarshalMsg, "Msg");
    RoundTrip(input, oska::types::UnmarshalCVERespone, "CVERespone");
  });
  return 0;
}
