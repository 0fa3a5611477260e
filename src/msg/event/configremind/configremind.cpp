#include "msg/event/configremind/configremind.h"

namespace oska::event::configremind {

Answer ConfigRemind::Run(const Task& task, tools::WriteRequest& request) {
  tools::ConfigHost host = tools::ConfigHost::From(Deps, task.ctx);
  host.log = task.log;
  // Written in place of a shell redirection: the file is replaced whole, so the reminders never
  // read a half-written time.
  return tools::RunConfigWrite(host, request.settings, task.log, "remind config res: ", [&] {
    return tools::WriteTaskTime(*host.files, Deps.AgentPath(tools::kConfigTaskTimeFile),
                                host.clock->Now());
  });
}

std::optional<Answer> ConfigRemind::BadBody(const Task& task, const base::Error& error) {
  Answer answer = tools::BadWriteRequest(error);
  task.log.Debug(answer.content);
  return answer;
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<ConfigRemind>(deps);
}

}  // namespace oska::event::configremind
