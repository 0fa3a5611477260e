/*
 * Runs a configuration write task in a fixed order. The catalogue is first scanned into a
 * SystemConfig, and the request is written only when every read succeeded. An optional follow-up
 * runs only after a write, and the answer carries the state from before the write as its data.
 * WriteContent turns the per-item texts into the answer's content, and the task-time helpers stamp
 * the local time into a file in a directory they create.
 */
#include "msg/event/tools/configuration/task.h"

#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "msg/event/tools/configuration/readers.h"

namespace oska::event::tools {
namespace {

// Separates the pieces with "; " and gives an empty text for no pieces: {"a","b"} gives "a; b".
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "; ";
    out += parts[i];
  }
  return out;
}

}  // namespace

void WriteRequest::Decode(FieldReader& body, WriteRequest& out) {
  // A body that is not an object leaves `settings` at its default, an empty object.
  if (body.Document().is_object()) out.settings = body.Document();
}

Answer BadWriteRequest(const base::Error& error) {
  // The data is the JSON of a default SystemConfig, so this answer has the same shape as a normal
  // one.
  return Answer{kConfigCodeBadBody, fmt::format("解析JSON出错{}:", error.text()),
                types::Json(SystemConfig{})};
}

Answer RunConfigWrite(const ConfigHost& host, const nlohmann::json& request,
                      const log::Logger& logger, std::string_view res_prefix,
                      const std::function<base::Status()>& after_write) {
  bool written = false;
  ConfigOutcome out = ScanThenWrite(host, request, logger, res_prefix, &written);
  // The follow-up runs only once the write step ran; its failure replaces code and content but
  // leaves the pre-write data in place.
  if (written && after_write) {
    if (auto st = after_write(); !st.ok()) {
      out.code = kConfigCodeFailed;
      out.content = st.error().text();
    }
  }
  return Answer{out.code, std::move(out.content), types::Json(out.data)};
}

std::string WriteContent(const WriteOutcome& outcome) {
  return "Success : \n" + Join(outcome.successes) + "\nFailure : \n" + Join(outcome.failures);
}

ConfigOutcome ScanThenWrite(const ConfigHost& host, const nlohmann::json& request,
                            const log::Logger& logger, std::string_view res_prefix, bool* written) {
  if (written != nullptr) *written = false;
  ConfigOutcome out;
  SystemConfig before;
  ErrorCollector errors = ConfigScan(host, before);
  if (errors.HasError()) {
    logger.Debugf("get configs err: {}", errors.Summary());
    out.code = kConfigCodeFailed;
    out.content = errors.Summary();
    return out;
  }
  WriteOutcome outcome = WriteAllConfig(host, request);
  // Set even when every item failed: it marks that the write step ran, not that any item
  // succeeded.
  if (written != nullptr) *written = true;
  out.content = WriteContent(outcome);
  out.data = std::move(before);
  logger.Debug(std::string(res_prefix) + out.content);
  return out;
}

std::string TaskTimeText(base::WallTime when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[32];
  // The 14 digits fit the buffer, so the count strftime returns covers the whole text.
  const std::size_t n = std::strftime(buf, sizeof buf, kTaskTimeFormat, &local);
  return std::string(buf, n);
}

base::Status WriteTaskTime(HostFiles& files, const std::filesystem::path& path,
                           base::WallTime when) {
  if (auto st = files.MakeDirectories(path.parent_path(), 0755); !st.ok()) return st;
  return files.ReplaceFile(path, TaskTimeText(when) + "\n", 0600);
}

}  // namespace oska::event::tools
