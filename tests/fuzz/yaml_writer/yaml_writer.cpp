// The YAML writer, on configurations and maps made from the input: texts drawn from characters
// and tokens that need quoting ("true", "0x1F", "a: b", "#", leading blanks, line breaks, ...),
// numbers over their whole range, sections present or not.
//
// Checked: nothing throws or crashes; agent.yaml as the agent writes it loads back through the
// agent's loader to the same configuration, field by field; a map of lists of texts, written
// without comments, reads back through the YAML library to the same keys and texts.
#include <fuzzer/FuzzedDataProvider.h>
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/loader.h"
#include "fuzz/config_equal.h"
#include "fuzz/fuzz_check.h"
#include "utils/unicode.h"
#include "utils/yaml_operator.h"

namespace {

using oska::config::AgentConfig;

using oska::utils::AppendUtf8;

// Valid UTF-8 that a configuration could hold.
std::string Text(FuzzedDataProvider& in) {
  // Each token is a whole UTF-8 sequence, so texts built from them stay valid UTF-8; the empty
  // token adds nothing and so lets a piece pass without growing the text.
  static const char* const kTokens[] = {
      "true",
      "False",
      "yes",
      "~",
      "null",
      "0x1F",
      "0o17",
      "017",
      "1e3",
      ".inf",
      "-.5",
      "1:20",
      "2001-12-14",
      "<<",
      "- ",
      ": ",
      "? ",
      "#",
      " #",
      "'",
      "\"",
      "\\",
      "{",
      "[",
      "]",
      "}",
      ",",
      "&a",
      "*a",
      "!",
      "|",
      ">",
      "%",
      "@",
      "`",
      "---",
      "...",
      " ",
      "\t",
      "\n",
      "\r",
      "\x7f",
      "\xc2\x85",
      "\xe2\x80\xa8",
      "\xef\xbb\xbf",
      "\xc2\xa0",
      "中文",
      "+1",
      "-",
      "0",
      "",
  };
  std::string out;
  // The text has up to eight pieces and stops early once the input is spent. Because the provider
  // returns the range's minimum when it has no bytes left, an empty input gives zero pieces and an
  // empty text.
  const int pieces = in.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < pieces && in.remaining_bytes() > 0; ++i) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
      case 0:
        // The index covers the whole table, the empty token included.
        out += kTokens[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kTokens) - 1)];
        break;
      case 1:
        AppendUtf8(out, in.ConsumeIntegralInRange<char32_t>(0x20, 0x7e));
        break;
      case 2:
        // Unlike the printable case above, this range also yields NUL, the other control
        // characters and DEL.
        AppendUtf8(out, in.ConsumeIntegralInRange<char32_t>(0, 0x7f));
        break;
      default: {
        char32_t c = in.ConsumeIntegralInRange<char32_t>(0x80, 0x10FFFF);
        // Surrogate code points have no valid UTF-8 form, so any drawn value in that range becomes
        // U+FFFD. For example, 0xD900 is written as U+FFFD.
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        AppendUtf8(out, c);
      }
    }
  }
  return out;
}

template <class T>
std::shared_ptr<T> Section(FuzzedDataProvider& in) {
  // About one draw in eight leaves the section out (null), so the writer also meets configurations
  // with sections missing.
  if (in.ConsumeIntegralInRange(0, 7) == 0) return nullptr;
  auto s = std::make_shared<T>();
  // YamlFields calls the visitor once per field, and the field's type picks how it is filled.
  // Strings come from Text and bools from one byte. Every other type is taken as an integer over
  // its whole range.
  T::YamlFields(*s, [&](auto, auto& field, auto&&...) {
    using F = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<F, std::string>) {
      field = Text(in);
    } else if constexpr (std::is_same_v<F, bool>) {
      field = in.ConsumeBool();
    } else {
      field = in.ConsumeIntegral<F>();
    }
  });
  return s;
}

void ConfigRoundTrip(FuzzedDataProvider& in) {
  AgentConfig cfg;
  cfg.Base = Section<oska::config::Base>(in);
  cfg.Mqtt = Section<oska::config::Mqtt>(in);
  cfg.Log = Section<oska::config::Log>(in);
  cfg.Db = Section<oska::config::Db>(in);
  auto written = oska::utils::MarshalAgentConfig(cfg);
  FUZZ_CHECK(written.ok(), "the writer refused a configuration");
  oska::config::LoaderOptions options;
  // The environment lookup answers nothing for every name, so the process environment cannot add
  // to what loads back; only the written text counts.
  options.env = [](const std::string&) { return std::optional<std::string>(); };
  auto back = oska::config::DecodeConfig("agent.yaml", *written, options);
  // The loader's error is read only when loading failed, since `back.error()` is meaningless on
  // success.
  FUZZ_CHECK(back.ok(), "what the writer wrote does not load:\n" + *written +
                            (back.ok() ? "" : "\n" + back.error().text()));
  // An empty string from FirstDifference means that every field compared equal.
  const std::string diff = oska::fuzz::FirstDifference(cfg, *back);
  FUZZ_CHECK(diff.empty(), "loads back different: " + diff + "\n" + *written);
}

void MapRoundTrip(FuzzedDataProvider& in) {
  std::map<std::string, std::vector<std::string>> value;
  const int keys = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < keys; ++i) {
    // Drawn keys can repeat; a repeat adds to the same list, so the map can end up with fewer than
    // `keys` entries.
    auto& list = value[Text(in)];
    const int items = in.ConsumeIntegralInRange(0, 3);
    for (int j = 0; j < items; ++j) list.push_back(Text(in));
  }
  auto written = oska::utils::NewYAMLOperator(value).Marshal();
  FUZZ_CHECK(written.ok(), "the writer refused a map");
  YAML::Node doc;
  // YAML::Load throws on text it cannot parse. The catch turns that into a failure that carries
  // the written text along with the parser's message.
  try {
    doc = YAML::Load(*written);
  } catch (const std::exception& e) {
    oska::fuzz::Fail("written map does not parse", __FILE__, __LINE__, *written + "\n" + e.what());
  }
  if (value.empty()) return;  // "{}" on one line
  FUZZ_CHECK(doc.IsMap() && doc.size() == value.size(), "map shape lost:\n" + *written);
  for (const auto& [key, list] : value) {
    YAML::Node items;
    // Keys are matched by their exact scalar text, walking every entry of the document.
    for (const auto& entry : doc) {
      if (entry.first.IsScalar() && entry.first.Scalar() == key) items = entry.second;
    }
    FUZZ_CHECK(items.IsDefined(), "key lost: " + key + "\n" + *written);
    if (list.empty()) {
      // An empty list must come back as a sequence of size zero, not as a null or a missing value.
      FUZZ_CHECK(items.IsSequence() && items.size() == 0, "empty list lost:\n" + *written);
      continue;
    }
    FUZZ_CHECK(items.IsSequence() && items.size() == list.size(), "list lost:\n" + *written);
    for (std::size_t j = 0; j < list.size(); ++j) {
      FUZZ_CHECK(items[j].IsScalar() && items[j].Scalar() == list[j],
                 "text changed: " + list[j] + "\n" + *written);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  oska::fuzz::NoThrow([&] {
    // The first input byte picks one of the two round trips; the rest of the input feeds the one
    // chosen.
    if (in.ConsumeBool()) {
      ConfigRoundTrip(in);
    } else {
      MapRoundTrip(in);
    }
  });
  return 0;
}
