// Fuzzes every handler of the table with its task body: the input is a type code in decimal, a
// line end and the body. A code that names no row picks one by its remainder, so every input
// reaches some handler. Each input runs in fresh private roots with the recording runner (every
// command answered with success), a clock whose sleeps pass at once, a role launcher that starts
// nothing and no HTTPS transport, so nothing reaches the network or the host.
//
// Checked for every input, beside what the sanitizers check:
//   - an answer is a Result with a code (a placeholder's work answers "example"); an error is the
//     one exception policy and allowed;
//   - a body text that the shell would read (one holding ; | & $ ` ( ) < > or a line end) stands
//     in a command only inside single quotes: one quoted word;
//   - every file made, copied over or removed through the handler's file interface lies below the
//     host root or the install root;
//   - a child role a handler launches is one of the agent's roles.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "fuzz/fuzz_check.h"
#include "msg/event/body.h"
#include "msg/event/handler.h"
#include "msg/event/handlers/handlers.h"
#include "msg/event/host_files.h"
#include "process/roles.h"
#include "support/config_host.h"
#include "support/handler_kit.h"
#include "support/recording_files.h"
#include "types/message.h"

namespace {

namespace fs = std::filesystem;
using oska::event::HandlerRow;

// Sleeps pass at once: a handler's waits between attempts cost the fuzzer nothing.
class InstantClock final : public oska::base::Clock {
 public:
  oska::base::WallTime Now() override { return oska::base::WallTime(offset_) + start_; }
  oska::base::MonoTime Monotonic() override { return oska::base::MonoTime(offset_); }
  bool Sleep(const oska::base::ContextPtr& ctx, std::chrono::nanoseconds d,
             std::string_view) override {
    offset_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d);
    return !ctx->Done();
  }

 private:
  const std::chrono::hours start_{24 * 365 * 55};
  std::chrono::nanoseconds offset_{0};
};

// Child roles are checked, never started; the lifecycle types launch them on threads of their
// own after their answer, which the handler joins when it goes.
oska::base::Status LaunchNothing(std::string_view role, const std::vector<std::string>&,
                                 const oska::log::Logger&) {
  FUZZ_CHECK(oska::process::IsRoleName(role), "a launch of no role: " + std::string(role));
  return oska::base::Ok();
}

bool Below(const fs::path& path, const fs::path& root) {
  const fs::path p = path.lexically_normal();
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}

// The string values of a body, at any depth (the decoder's bound keeps the walk short).
void Strings(const nlohmann::json& v, std::vector<std::string>& out, int depth = 0) {
  if (depth > oska::event::kMaxBodyDepth) return;
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_structured()) {
    for (const auto& [key, item] : v.items()) {
      out.push_back(key);
      Strings(item, out, depth + 1);
    }
  }
}

// A text the shell would read: a value holding one of these runs or redirects something
// unless quoted.
bool ShellReads(std::string_view s) {
  return s.size() >= 3 && s.find_first_of(";|&$`()<>\n") != std::string_view::npos;
}

// For each byte of `command`: inside single quotes or not, as the shell reads it.
std::vector<bool> SingleQuoted(std::string_view command) {
  std::vector<bool> quoted(command.size(), false);
  enum { kPlain, kSingle, kDouble } state = kPlain;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    switch (state) {
      case kPlain:
        if (c == '\\') {
          ++i;
        } else if (c == '\'') {
          state = kSingle;
        } else if (c == '"') {
          state = kDouble;
        }
        break;
      case kSingle:
        if (c == '\'') {
          state = kPlain;
        } else {
          quoted[i] = true;
        }
        break;
      case kDouble:
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          state = kPlain;
        }
        break;
    }
  }
  return quoted;
}

// The next place of `value` in `text` from `from`, by a plain loop kept out of the coverage
// instrumentation and away from the library's compare functions: were the fuzzer shown these
// comparisons, it would learn the commands' own fixed text and offer it back as body values.
__attribute__((no_sanitize("coverage"))) std::size_t FindFrom(std::string_view text,
                                                              std::string_view value,
                                                              std::size_t from) {
  if (value.empty() || value.size() > text.size()) return std::string_view::npos;
  for (std::size_t at = from; at + value.size() <= text.size(); ++at) {
    std::size_t i = 0;
    while (i < value.size() && text[at + i] == value[i]) ++i;
    if (i == value.size()) return at;
  }
  return std::string_view::npos;
}

void CheckCommand(const std::string& command, const std::vector<std::string>& values) {
  std::vector<bool> quoted;
  for (const std::string& value : values) {
    if (!ShellReads(value)) continue;
    for (std::size_t at = FindFrom(command, value, 0); at != std::string_view::npos;
         at = FindFrom(command, value, at + 1)) {
      if (quoted.empty()) quoted = SingleQuoted(command);
      bool inside = true;
      for (std::size_t i = at; i < at + value.size(); ++i) inside = inside && quoted[i];
      FUZZ_CHECK(inside, "a body value outside one quoted word: " + command);
    }
  }
}

const HandlerRow& Pick(std::string_view& input) {
  const auto rows = oska::event::handlers::HandlerFactories();
  std::uint64_t code = 0;
  std::size_t n = 0;
  while (n < input.size() && n < 6 && std::isdigit(static_cast<unsigned char>(input[n]))) {
    code = code * 10 + static_cast<std::uint64_t>(input[n] - '0');
    ++n;
  }
  if (n < input.size() && input[n] == '\n') ++n;
  input.remove_prefix(n);
  for (const HandlerRow& row : rows) {
    if (static_cast<std::uint64_t>(row.code) == code) return row;
  }
  return rows[code % rows.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const HandlerRow& row = Pick(input);
  const std::string body(input);

  oska::testing::HandlerKit kit;
  oska::testing::WriteCatalogueHost(kit.host_root());
  InstantClock clock;
  // The system's files, refusing to be asked for anything outside the two roots.
  oska::testing::RecordingFiles files;
  files.Watch([host = kit.host_root(),
               agent = kit.agent_root()](const oska::testing::RecordingFiles::Call& call) {
    FUZZ_CHECK(Below(call.path, host) || Below(call.path, agent),
               call.op + " outside the roots: " + call.path.string());
  });
  oska::event::HandlerDeps deps = kit.Deps();
  deps.clock = &clock;
  deps.files = &files;
  deps.roles = &LaunchNothing;
  deps.tls = nullptr;
  kit.pool.options().AgentConfig->Base->ServerIP = "127.0.0.1:1";

  oska::fuzz::NoThrow([&] {
    auto handler = oska::event::handlers::MakeHandler(row, deps, 100);
    oska::types::MessageExtend record;
    record.MsgKey = "fuzz-1";
    record.MsgType = row.code;
    record.Body = body;
    oska::types::ExecutorTask task = handler->Executor({}, record);
    FUZZ_CHECK(static_cast<bool>(task.HandlerEventFunc), "no work function");
    auto bytes = task.HandlerEventFunc(oska::base::Context::Background(), record);
    if (bytes.ok()) {
      if (row.conflict.waits == oska::event::Waits::kAlways) {
        FUZZ_CHECK(*bytes == "example", "a placeholder answered " + *bytes);
      } else {
        auto result = oska::types::UnmarshalResult(*bytes);
        FUZZ_CHECK(result.ok(), "an answer that is no Result: " + *bytes);
        auto doc = nlohmann::json::parse(*bytes, nullptr, false);
        FUZZ_CHECK(doc.is_object() && doc.contains("code") && doc["code"].is_number_integer(),
                   "an answer without a code: " + *bytes);
        FUZZ_CHECK(result->Type == row.code, "an answer of another type: " + *bytes);
      }
    }
  });

  std::vector<std::string> values;
  oska::event::FieldReader reader(body);
  Strings(reader.Document(), values);
  for (const auto& call : kit.runner->Calls()) CheckCommand(call.command, values);
  return 0;
}
