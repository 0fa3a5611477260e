/*
 * Runs a WRITECONFIG request through the configuration write tools on a host built from the
 * handler's dependencies and the task's context, and logs and answers a body that cannot be
 * decoded.
 */
#include "msg/event/writeconfig/writeconfig.h"

namespace oska::event::writeconfig {

Answer WriteConfig::Run(const Task& task, tools::WriteRequest& request) {
  tools::ConfigHost host = tools::ConfigHost::From(Deps, task.ctx);
  host.log = task.log;
  return tools::RunConfigWrite(host, request.settings, task.log, "write config res: ");
}

std::optional<Answer> WriteConfig::BadBody(const Task& task, const base::Error& error) {
  Answer answer = tools::BadWriteRequest(error);
  task.log.Error(answer.content);
  return answer;
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<WriteConfig>(deps);
}

}  // namespace oska::event::writeconfig
