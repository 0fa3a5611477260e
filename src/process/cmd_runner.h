// The command-runner seam of the child-process roles: they run their shell commands through the
// process-wide CmdRunner, so that a test can put a recording runner in place of the real one.
//
// Thread-safety: SetCmdRunner and GetCmdRunner may be called from any thread; a runner already
// handed out stays valid for its holder after a replacement. RealCmdRunner is stateless.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "utils/cmd.h"

namespace oska::process {

class CmdRunner {
 public:
  virtual ~CmdRunner() = default;
  // Command line and time-out in seconds in (0 or less has already passed); standard output,
  // standard error, exit code and error out, with the time-out error "执行任务超时".
  virtual utils::CmdResult RunCmdSysctl(std::string_view command, std::int64_t timeout_seconds) = 0;
};

// Runs the line with /bin/bash -c through utils::RunCmdSysctl.
class RealCmdRunner : public CmdRunner {
 public:
  utils::CmdResult RunCmdSysctl(std::string_view command, std::int64_t timeout_seconds) override;
};

// The process-wide runner; a RealCmdRunner until SetCmdRunner replaces it.
std::shared_ptr<CmdRunner> GetCmdRunner();
// Installs `runner`; nullptr puts a RealCmdRunner back.
void SetCmdRunner(std::shared_ptr<CmdRunner> runner);

}  // namespace oska::process
