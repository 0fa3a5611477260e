// The envelope decoder reads a body's top-level "messageId" by walking the JSON, not by building
// its tree; these cases pin what it accepts (the same as a tree would) and what it refuses.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/log_capture.h"
#include "utils/envelope.h"
#include "utils/unicode.h"

namespace oska::utils {
namespace {

using oska::testing::LogCapture;

std::string Envelope(const std::string& body) {
  return fmt::format("{:08}0004{}", DecodeUtf8(body).size(), body);
}

std::string Nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(GetMsgTypeBody, ReadsTheTopLevelMessageIdAsATreeWould) {
  struct Case {
    const char* name;
    std::string body;
    const char* id;  // null: no record
    bool logs_error = false;
  };
  const std::vector<Case> cases = {
      {"escaped id", R"({"messageId":"a\u0062\n"})", "ab\n"},
      {"id after nested values",
       R"({"x":{"messageId":"no"},"y":[{"messageId":"no"}],"messageId":"m"})", "m"},
      {"repeated key: the last one counts", R"({"messageId":1,"messageId":"b"})", "b"},
      {"repeated key ending in a number", R"({"messageId":"a","messageId":2})", nullptr},
      {"id an object", R"({"messageId":{"v":"a"}})", nullptr},
      {"id an array", R"({"messageId":["a"]})", nullptr},
      {"id null", R"({"messageId":null})", nullptr},
      {"no id", R"({"id":"a"})", nullptr},
      {"top-level string", R"("messageId")", nullptr},
      {"two values", R"({"messageId":"a"} {})", nullptr},
      {"truncated", R"({"messageId":"a")", nullptr},
      {"nested to the limit", R"({"messageId":"d","n":)" + Nested(kMaxBodyDepth - 1) + "}", "d"},
      // Taken in whatever its depth: the handler's decoder answers it with its bad-body answer.
      {"nested far deeper", R"({"messageId":"d","n":)" + Nested(100'000) + "}", "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    auto publication = std::make_shared<types::Publish>();
    auto records = GetMsgType(Envelope(c.body), publication, capture.logger());
    bool logged_error = false;
    for (const auto& e : capture.Entries()) logged_error |= e.level == log::Level::kError;
    EXPECT_EQ(logged_error, c.logs_error);
    if (c.id == nullptr) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].MsgKey, c.id);
    EXPECT_EQ(records[0].Body, c.body);
    // What a tree makes of the same body, where the body is shallow enough to build one.
    auto tree = nlohmann::json::parse(c.body);
    EXPECT_EQ(tree["messageId"].get<std::string>(), c.id);
  }
}

TEST(MaskEnvelopeBody, ShowsTheKindSizeAndTopLevelKeysNeverAValue) {
  const std::string body = R"({ "messageId" : "m", "n": [1, -2, 2.5, true, null, "s\u00e9"],
      "password": {"inner": "c2VjcmV0"}, "token": null, "o": {"Secret": "x", "k": [[]]}})";
  const std::string masked = MaskEnvelope(Envelope(body) + "tail");
  EXPECT_EQ(masked.substr(12), fmt::format("<object body of {} characters, keys: messageId, n, "
                                           "password, token, o><4 more characters>",
                                           body.size()));
  for (const char* value : {"c2VjcmV0", "inner", "Secret", "2.5"}) {
    EXPECT_EQ(masked.find(value), std::string::npos) << value << " shown in " << masked;
  }

  // Nesting beyond the bound is stepped over by the walk, not built: the form says the body is
  // no JSON it reads.
  const std::string deep = R"({"messageId":"d","n":)" + Nested(70) + "}";
  const std::string shown = MaskEnvelope(Envelope(deep));
  EXPECT_EQ(shown.find("[["), std::string::npos) << shown;
}

}  // namespace
}  // namespace oska::utils
