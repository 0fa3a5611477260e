// The handler harness: what a handler test needs to make one handler the way the registry does
// and run one task body through it the way the dispatcher does.
//
//   testing::HandlerKit kit;                       // private install and host roots
//   auto handler = kit.Make<Script>();             // or kit.Make<Script>(kit.SystemDeps())
//   auto answer = testing::RunTask(*handler, R"({"script":"..."})");
//   EXPECT_EQ(answer.result.Code, 0);
//   EXPECT_EQ(kit.runner->Commands(), ...);
//
// FakeEventPool is the dispatcher as a handler sees it: the configuration (agent UUID
// "agent-uuid-1"), and a record of what the handler asked of it.
//
// Thread-safety: FakeEventPool, FakeRunner and LogCapture may be used from worker threads; the
// kit itself belongs to the test thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "config/options.h"
#include "msg/event/event.h"
#include "msg/event/handler.h"
#include "support/fake_runner.h"
#include "support/log_capture.h"
#include "support/scoped.h"
#include "types/message.h"
#include "types/pool.h"

namespace oska::testing {

class FakeEventPool : public types::IEventPool {
 public:
  FakeEventPool() {
    options_.AgentConfig = std::make_shared<config::AgentConfig>();
    options_.AgentConfig->Base = std::make_shared<config::Base>();
    options_.AgentConfig->Base->UUID = "agent-uuid-1";
  }
  base::Status BatchDeleteByPrefix(const std::string& prefix) override {
    base::MutexLock lock(mu_);
    deleted_prefixes_.push_back(prefix);
    return base::Ok();
  }
  base::Status BatchSaveMembers(const std::vector<types::MessageExtend>& members) override {
    base::MutexLock lock(mu_);
    saved_.insert(saved_.end(), members.begin(), members.end());
    return base::Ok();
  }
  void Delete(std::int64_t, const std::string& msg_id) override {
    base::MutexLock lock(mu_);
    deleted_.push_back(msg_id);
  }
  const config::AgentOptions& GetAgentOptions() const override { return options_; }
  config::AgentOptions& options() { return options_; }
  std::int64_t GetPoolCap() override {
    base::MutexLock lock(mu_);
    ++cap_reads_;
    return 100;
  }
  bool IsClosedErrChan() const override { return false; }
  base::Status Publish(const base::ContextPtr&, const std::string&,
                       const types::Publish& publication) override {
    base::MutexLock lock(mu_);
    published_.push_back(publication);
    return base::Ok();
  }
  types::ErrorChannelPtr WriteErrChan() override { return nullptr; }

  int cap_reads() const {
    base::MutexLock lock(mu_);
    return cap_reads_;
  }
  std::vector<types::Publish> published() const {
    base::MutexLock lock(mu_);
    return published_;
  }
  std::vector<std::string> deleted() const {
    base::MutexLock lock(mu_);
    return deleted_;
  }

 private:
  config::AgentOptions options_;
  mutable base::Mutex mu_;
  int cap_reads_ GUARDED_BY(mu_) = 0;
  std::vector<types::Publish> published_ GUARDED_BY(mu_);
  std::vector<types::MessageExtend> saved_ GUARDED_BY(mu_);
  std::vector<std::string> deleted_ GUARDED_BY(mu_);
  std::vector<std::string> deleted_prefixes_ GUARDED_BY(mu_);
};

// A private install root (mode 0711, as the real one) and host root, a FakeEventPool, a
// recording runner and a captured log, and the HandlerDeps that join them.
class HandlerKit {
 public:
  HandlerKit() { ::chmod(agent_root_.path().c_str(), 0711); }

  // The dependencies with the recording runner.
  event::HandlerDeps Deps() const {
    event::HandlerDeps deps;
    deps.pool = const_cast<FakeEventPool*>(&pool);
    deps.agent_log = logs.logger();
    deps.runner = runner;
    deps.agent_root = agent_root_.path();
    deps.host_root = host_root_.path();
    return deps;
  }
  // The same with the system runner: the handler really runs its commands.
  event::HandlerDeps SystemDeps() const {
    event::HandlerDeps deps = Deps();
    deps.runner = utils::NewSystemCommandRunner();
    return deps;
  }

  template <class Handler>
  std::shared_ptr<Handler> Make() const {
    return std::make_shared<Handler>(Deps());
  }
  template <class Handler>
  std::shared_ptr<Handler> Make(const event::HandlerDeps& deps) const {
    return std::make_shared<Handler>(deps);
  }

  const std::filesystem::path& agent_root() const { return agent_root_.path(); }
  const std::filesystem::path& host_root() const { return host_root_.path(); }
  std::filesystem::path AgentPath(std::string_view relative) const {
    return Deps().AgentPath(relative);
  }
  std::filesystem::path HostPath(std::string_view absolute) const {
    return Deps().HostPath(absolute);
  }
  // Names of the entries of a directory below the install root ("tmp": files left behind).
  std::vector<std::string> Leftovers(std::string_view relative = "tmp") const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(AgentPath(relative), ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  FakeEventPool pool;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  LogCapture logs;

 private:
  TempDir agent_root_{"oska-home"};
  TempDir host_root_{"oska-host"};
};

// The decoded answer of one task: the Result, and its data as JSON.
struct TaskAnswer {
  types::Result result;
  std::string bytes;  // the answer exactly as the handler returned it
};

// Runs `body` through `handler` as the dispatcher does: Executor on an idle host, then the work
// under `ctx`. A handler error or an answer that is not a Result fails the test.
inline TaskAnswer RunTask(event::IEventHandler& handler, const std::string& body,
                          const std::string& msg_id = "msg-1",
                          const base::ContextPtr& ctx = base::Context::Background()) {
  types::MessageExtend record;
  record.MsgKey = msg_id;
  record.Body = body;
  types::ExecutorTask task = handler.Executor({}, record);
  TaskAnswer a;
  if (!task.HandlerEventFunc) {
    ADD_FAILURE() << "no work function";
    return a;
  }
  auto bytes = task.HandlerEventFunc(ctx, record);
  if (!bytes.ok()) {
    ADD_FAILURE() << "handler returned an error: " << bytes.error().text();
    return a;
  }
  a.bytes = *bytes;
  auto result = types::UnmarshalResult(*bytes);
  if (!result.ok()) {
    ADD_FAILURE() << "answer is not a Result: " << *bytes;
    return a;
  }
  a.result = *result;
  return a;
}

}  // namespace oska::testing
