// agent.yaml as the loader reads it: any bytes, with no environment overrides.
//
// Checked: nothing throws or crashes (the YAML library's exceptions become errors); a file that
// loads is written back by the agent's own writer (the `templete` command and the address check
// rewrite the file) and loads again to the same configuration, field by field.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "config/loader.h"
#include "fuzz/config_equal.h"
#include "fuzz/fuzz_check.h"
#include "utils/yaml_operator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  oska::config::LoaderOptions options;
  options.env = [](const std::string&) { return std::optional<std::string>(); };
  oska::fuzz::NoThrow([&] {
    auto cfg = oska::config::DecodeConfig("agent.yaml", bytes, options);
    if (!cfg.ok()) {
      FUZZ_CHECK(cfg.error().text().starts_with("error "), "unexplained error");
      return;
    }
    (void)cfg->String();  // the log-line form
    auto written = oska::utils::MarshalAgentConfig(*cfg);
    FUZZ_CHECK(written.ok(), "the writer refused a loaded configuration");
    auto back = oska::config::DecodeConfig("agent.yaml", *written, options);
    FUZZ_CHECK(back.ok(), "what the writer wrote does not load:\n" + *written +
                              (back.ok() ? "" : "\n" + back.error().text()));
    const std::string diff = oska::fuzz::FirstDifference(*cfg, *back);
    FUZZ_CHECK(diff.empty(), "loads back different: " + diff + "\n" + *written);
  });
  return 0;
}
