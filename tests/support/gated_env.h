// A LevelDB Env whose file writes can be held at a gate: while the gate is shut, every append
// to a database file (the write-ahead log first of all) waits until it opens. A test shuts it to
// make the store slow at a moment of its choosing and to see who waits on the store.
//
//   GatedEnv env;                      // outlives the database opened with {.env = &env}
//   env.Shut();
//   ... something writes ...
//   ASSERT_TRUE(env.WaitHeld(1, 5s));  // a writer is at the gate
//   env.Open();
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <leveldb/env.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/mutex.h"

namespace oska::testing {

class GatedEnv : public leveldb::EnvWrapper {
 public:
  GatedEnv() : EnvWrapper(leveldb::Env::Default()) {}
  ~GatedEnv() override { Open(); }

  void Shut() {
    base::MutexLock lock(mu_);
    shut_ = true;
  }
  void Open() {
    base::MutexLock lock(mu_);
    shut_ = false;
    cv_.SignalAll();
  }
  // Waits until `n` writes in all have been held at the gate.
  bool WaitHeld(int n, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    base::MutexLock lock(mu_);
    while (held_ < n) {
      if (cv_.WaitUntil(mu_, until) == std::cv_status::timeout) return held_ >= n;
    }
    return true;
  }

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
  void Pass() {
    base::MutexLock lock(mu_);
    if (!shut_) return;
    ++held_;
    cv_.SignalAll();
    while (shut_) cv_.Wait(mu_);
  }

  class File : public leveldb::WritableFile {
   public:
    File(leveldb::WritableFile* base, GatedEnv* env) : base_(base), env_(env) {}
    leveldb::Status Append(const leveldb::Slice& data) override {
      env_->Pass();
      return base_->Append(data);
    }
    leveldb::Status Close() override { return base_->Close(); }
    leveldb::Status Flush() override { return base_->Flush(); }
    leveldb::Status Sync() override { return base_->Sync(); }

   private:
    std::unique_ptr<leveldb::WritableFile> base_;
    GatedEnv* env_;
  };

  base::Mutex mu_;
  base::CondVar cv_;
  bool shut_ GUARDED_BY(mu_) = false;
  int held_ GUARDED_BY(mu_) = 0;
};

}  // namespace oska::testing
