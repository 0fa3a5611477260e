// Child-process roles started by a handler (uninstall, OS-upgrade switch, agent update) run on a
// thread of their own, so that the handler's answer goes out while the child waits out its delay
// and does its work; the launch itself is the handler's HandlerDeps::roles.
//
// A BackgroundTasks owns the threads a handler leaves running after its answer: threads that
// ended are joined when the next one starts, the rest when the owner goes (a child that stops
// the agent's service ends with it, so that join does not outlast the service).
//
// Thread-safety: Start and Running may be called from any thread; the destructor must not run
// on one of the tasks' own threads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "log/logger.h"

namespace oska::event::tools {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Runs `fn` on a new thread. An exception escaping it is logged on `logger` as
  // "panic during NAME recover:%v,stackTrace:%v".
  void Start(std::string name, log::Logger logger, std::function<void()> fn);

  // Tasks started and not yet ended.
  int Running() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable base::Mutex mu_;
  std::vector<Task> tasks_ GUARDED_BY(mu_);
};

}  // namespace oska::event::tools
