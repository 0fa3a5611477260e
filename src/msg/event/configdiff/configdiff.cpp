/*
 * Answers a CONFIG_DIFF task with the host's configuration as JSON, read by ConfigScan through a
 * ConfigHost built from the handler's dependencies. Any read error answers kCodeFailed with the
 * error summary and an empty SystemConfig.
 */
#include "msg/event/configdiff/configdiff.h"

#include "msg/event/tools/configuration/readers.h"
#include "msg/event/tools/configuration/task.h"

namespace oska::event::configdiff {

Answer ConfigDiff::Run(const Task& task, NoRequest& /*request*/) {
  tools::ConfigHost host = tools::ConfigHost::From(Deps, task.ctx);
  host.log = task.log;
  tools::SystemConfig config;
  tools::ErrorCollector errors = tools::ConfigScan(host, config);
  if (errors.HasError()) {
    // The closing line is added before Summary so that it appears in the answer's text.
    errors.Errors.push_back("获取配置失败\n");
    return Answer{kCodeFailed, errors.Summary(), types::Json(tools::SystemConfig{})};
  }
  return Answer{kCodeOK, "", types::Json(config)};
}

std::shared_ptr<IEventHandler> New(const HandlerDeps& deps) {
  return std::make_shared<ConfigDiff>(deps);
}

}  // namespace oska::event::configdiff
