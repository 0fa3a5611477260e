/*
 * Reads, decodes, encodes and consumes the agent update record. CheckAgentUpdate looks for the
 * file below the agent root, reads it with ReadInfo, which logs any failure, and deletes it
 * whether or not it could be read; a missing file gives an empty record, not an error.
 */
#include "msg/event/tools/update_info/update_info.h"

#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "base/input_file.h"
#include "base/posix.h"
#include "msg/event/body.h"
#include "types/message.h"

namespace oska::event::tools {

namespace fs = std::filesystem;

base::Result<std::string> ReadInfoFile(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link at the path is refused; a status
  // error leaves no regular type and is refused the same way.
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) {
    return base::Error(fmt::format("read {}: not a regular file", path.string()));
  }
  base::InputFile in(path);
  if (!in) return base::Error(fmt::format("open {}: {}", path.string(), base::ErrnoText(errno)));
  std::string text;
  char buf[4096];
  // Also takes the final short chunk, whose count gcount still holds after read fails at end of
  // file; the size is checked per chunk, so at most 4096 bytes past the limit are read.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    // Four short texts; a file this large is not one of ours.
    if (text.size() > kMaxInfoFileBytes) {
      return base::Error(
          fmt::format("read {}: larger than {} bytes", path.string(), kMaxInfoFileBytes));
    }
  }
  if (in.bad())
    return base::Error(fmt::format("read {}: {}", path.string(), base::ErrnoText(errno)));
  return text;
}

base::Result<agentUpdateInfo> DecodeInfo(std::string_view text) {
  agentUpdateInfo info;
  FieldReader reader(text);
  reader.Text("messageId", info.messageId);
  reader.Text("currentVersion", info.currentVersion);
  reader.Text("preScriptsStdout", info.preScriptsStdout);
  reader.Text("postScripts", info.postScripts);
  if (reader.error()) return *reader.error();
  return info;
}

base::Result<agentUpdateInfo> ReadInfo(const log::Logger& logger, const fs::path& path) {
  auto text = ReadInfoFile(path);
  if (!text.ok()) {
    logger.Errorf("读取文件错误:{}", text.error().text());
    return text.error();
  }
  auto info = DecodeInfo(*text);
  if (!info.ok()) {
    logger.Errorf("解析JSON错误:{}", info.error().text());
    return info.error();
  }
  return info;
}

std::string EncodeInfo(const agentUpdateInfo& info) {
  types::Json doc = types::Json::object();
  doc["messageId"] = info.messageId;
  doc["currentVersion"] = info.currentVersion;
  doc["preScriptsStdout"] = info.preScriptsStdout;
  doc["postScripts"] = info.postScripts;
  // Invalid UTF-8 is replaced instead of throwing, and non-ASCII characters are written unescaped.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<V2InfoUpdate> CheckAgentUpdate(HostFiles& files, const log::Logger& logger,
                                            const fs::path& agent_root) {
  // Serializes callers in the process, so two cannot both read one file before it is deleted.
  static std::mutex mu;
  std::lock_guard lock(mu);
  const fs::path path = agent_root / kUpdateInfoFile;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return V2InfoUpdate{};
  // The report is sent at most once: whatever the file holds, it goes.
  struct Remove {
    HostFiles& files;
    const fs::path& path;
    // Runs after the returned value has been built, on each return below this point.
    ~Remove() { (void)files.Remove(path); }
  } remove{files, path};
  auto info = ReadInfo(logger, path);
  if (!info.ok()) return info.error();
  logger.Infof("messageId:{},currentVersion:{},preScriptsStdout:{},postScripts:{}", info->messageId,
               info->currentVersion, info->preScriptsStdout, info->postScripts);
  return info;
}

}  // namespace oska::event::tools
