// What the script and monitor handler tests share: a private install root, a dispatcher stand-in
// that only knows the configuration, and a way to run one task body through a handler the way
// the dispatcher does.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/options.h"
#include "msg/event/handler.h"
#include "types/message.h"
#include "types/pool.h"

namespace oska::testing {

class ConfigOnlyPool : public types::IEventPool {
 public:
  ConfigOnlyPool() {
    options_.AgentConfig = std::make_shared<config::AgentConfig>();
    options_.AgentConfig->Base = std::make_shared<config::Base>();
    options_.AgentConfig->Base->UUID = "agent-uuid-1";
  }
  base::Status BatchDeleteByPrefix(const std::string&) override { return base::Ok(); }
  base::Status BatchSaveMembers(const std::vector<types::MessageExtend>&) override {
    return base::Ok();
  }
  void Delete(std::int64_t, const std::string&) override {}
  const config::AgentOptions& GetAgentOptions() const override { return options_; }
  std::int64_t GetPoolCap() override { return 100; }
  bool IsClosedErrChan() const override { return false; }
  base::Status Publish(const base::ContextPtr&, const std::string&,
                       const types::Publish&) override {
    return base::Ok();
  }
  types::ErrorChannelPtr WriteErrChan() override { return nullptr; }

 private:
  config::AgentOptions options_;
};

// OSKA_AGENT_HOME points at a fresh directory for the life of the object. The directory is
// reachable (not readable) by other users, as the real install root is.
class PrivateAgentHome {
 public:
  PrivateAgentHome() {
    if (const char* old = ::getenv("OSKA_AGENT_HOME")) old_ = old;
    std::string tmpl = (std::filesystem::temp_directory_path() / "oska-home-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = made;
    ::chmod(root_.c_str(), 0711);
    ::setenv("OSKA_AGENT_HOME", root_.c_str(), 1);
  }
  ~PrivateAgentHome() {
    if (old_) {
      ::setenv("OSKA_AGENT_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("OSKA_AGENT_HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path tmp() const { return root_ / "tmp"; }
  // Files left in the script directory.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(tmp(), ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

 private:
  std::filesystem::path root_;
  std::optional<std::string> old_;
};

// The decoded answer of one task.
struct Answer {
  types::Result result;
  types::ExecResult data;
};

inline Answer RunTask(event::IEventHandler& handler, const std::string& body,
                      const std::string& msg_id = "msg-1") {
  types::MessageExtend record;
  record.MsgKey = msg_id;
  record.Body = body;
  types::ExecutorTask task = handler.Executor({}, record);
  Answer a;
  if (!task.HandlerEventFunc) {
    ADD_FAILURE() << "no work function";
    return a;
  }
  auto bytes = task.HandlerEventFunc(base::Context::Background(), record);
  if (!bytes.ok()) {
    ADD_FAILURE() << "handler returned an error: " << bytes.error().text();
    return a;
  }
  auto result = types::UnmarshalResult(*bytes);
  if (!result.ok()) {
    ADD_FAILURE() << "answer is not a Result: " << *bytes;
    return a;
  }
  a.result = *result;
  auto data = types::UnmarshalExecResult(a.result.Data.dump());
  if (!data.ok()) {
    ADD_FAILURE() << "data is not an ExecResult: " << a.result.Data.dump();
    return a;
  }
  a.data = *data;
  return a;
}

}  // namespace oska::testing
