/*
 * Keeps each thread started by Start in a list under mu_ and joins it either when a later Start
 * finds it done or when the object is destroyed.
 */
#include "msg/event/tools/role_launch.h"

#include <utility>

#include "base/guard.h"

namespace oska::event::tools {

BackgroundTasks::~BackgroundTasks() {
  std::vector<Task> tasks;
  {
    base::MutexLock lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

void BackgroundTasks::Start(std::string name, log::Logger logger, std::function<void()> fn) {
  std::vector<Task> ended;
  {
    base::MutexLock lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // done is stored as each thread's last step, after RunGuarded, so a thread ended by an
      // exception is reaped too and its join returns promptly.
      if (it->done->load()) {
        ended.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back({std::thread([name = std::move(name), logger = std::move(logger),
                                   fn = std::move(fn), done] {
                        base::RunGuarded(fn, [&](const std::string& what, const std::string& st) {
                          logger.Errorf("panic during {} recover:{},stackTrace:{}", name, what, st);
                        });
                        done->store(true);
                      }),
                      done});
  }
  // Joined after the lock is released, so Running on other threads does not wait on these joins.
  for (auto& t : ended) t.thread.join();
}

int BackgroundTasks::Running() const {
  base::MutexLock lock(mu_);
  int n = 0;
  for (const auto& t : tasks_) n += t.done->load() ? 0 : 1;
  return n;
}

}  // namespace oska::event::tools
