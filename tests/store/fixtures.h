// Shared helpers of the store tests: a temporary directory, a LevelDB Env that can be told to
// fail every write, task and shard records, and a bounded wait.
#pragma once

#include <leveldb/env.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "store/service.h"
#include "support/scoped.h"
#include "types/message.h"

namespace oska::store::testing {

using oska::testing::TempDir;

// Passes everything to the default Env, except that while fail_writes is set every append to a
// file (the write-ahead log, tables, the MANIFEST) fails as a full disk would.
class FaultEnv : public leveldb::EnvWrapper {
 public:
  FaultEnv() : EnvWrapper(leveldb::Env::Default()) {}

  std::atomic<bool> fail_writes{false};

  leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** out) override {
    leveldb::Status s = target()->NewWritableFile(name, out);
    if (s.ok()) *out = new File(*out, this);
    return s;
  }
  leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** out) override {
    leveldb::Status s = target()->NewAppendableFile(name, out);
    if (s.ok()) *out = new File(*out, this);
    return s;
  }

 private:
  class File : public leveldb::WritableFile {
   public:
    File(leveldb::WritableFile* base, FaultEnv* env) : base_(base), env_(env) {}
    leveldb::Status Append(const leveldb::Slice& data) override {
      if (env_->fail_writes) return leveldb::Status::IOError("injected write failure");
      return base_->Append(data);
    }
    leveldb::Status Close() override { return base_->Close(); }
    leveldb::Status Flush() override { return base_->Flush(); }
    leveldb::Status Sync() override { return base_->Sync(); }

   private:
    std::unique_ptr<leveldb::WritableFile> base_;
    FaultEnv* env_;
  };
};

inline types::MessageExtend Task(const std::string& id, std::int64_t type = 4,
                                 std::int64_t state = types::MSG_INIT) {
  types::MessageExtend m;
  m.MsgKey = id;
  m.MsgType = type;
  m.Body = R"({"messageId":")" + id + R"("})";
  m.Length = static_cast<std::int64_t>(m.Body.size());
  m.State = state;
  return m;
}

inline types::MessageExtend Shard(const std::string& id, int seq) {
  types::MessageExtend m = Task(id);
  m.MemberKey = MemberKey(id, std::to_string(seq));
  m.Body = "shard " + std::to_string(seq);
  return m;
}

// Polls `done` until it holds or `timeout` passes; for state that another thread changes.
using oska::testing::Eventually;

}  // namespace oska::store::testing
