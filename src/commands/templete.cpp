/*
 * Serializes the template agent configuration and writes it over a file, by default agent.yaml in
 * the working directory, logging and returning any marshalling or file error. WriteWhole creates
 * or truncates the target and keeps writing until every byte is out.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commands/commands.h"
#include "config/template.h"
#include "utils/yaml_operator.h"

namespace oska::commands {

namespace {

// Replaces the file's contents; a new file gets 0777 less the umask.
base::Status WriteWhole(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
  if (fd < 0) return base::Error("open " + path + ": " + std::strerror(errno));
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes from done; an EINTR interruption
  // retries the same slice.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before close so that close cannot change errno before strerror reads
      // it.
      base::Error err("write " + path + ": " + std::strerror(errno));
      ::close(fd);
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return base::Error("close " + path + ": " + std::strerror(errno));
  return base::Ok();
}

}  // namespace

base::Status templeteRun() { return templeteRunWithPath("./agent.yaml"); }

base::Status templeteRunWithPath(const std::string& path) {
  log::Logger logger = log::Default();
  auto bytes = utils::MarshalAgentConfig(config::TemplateConfig());
  if (!bytes.ok()) {
    logger.Errorf("Marshal error: {}", bytes.error());
    return bytes.error();
  }
  if (auto st = WriteWhole(path, *bytes); !st.ok()) {
    logger.Errorf("create agent.yaml templete error: {}", st.error());
    return st;
  }
  logger.Debug("create agent.yaml file success,please search it in current directory.");
  return base::Ok();
}

}  // namespace oska::commands
