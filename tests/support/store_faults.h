// Faults under a real LevelDB store, for tests that make the disk fail or stall at a moment of
// their choosing.
//
// FaultEnv is the file layer the store is opened with ({.env = &env}; it must outlive the
// database). It passes everything to the default Env and, when armed, makes writes fail or wait:
//   - every append to every database file fails, as on a full disk (FailWrites);
//   - the write-ahead-log record of a batch that puts (or deletes) a key under a prefix fails,
//     from the Nth such record on (FailLogWrites), so that one kind of record can be refused while
//     the rest of the store works;
//   - a gate holds appends until it opens (Shut, WaitHeld, Open): every append, or only the log
//     records of batches that touch a key under a prefix.
// A refused log record reaches the file in no part: its header is kept back until its payload
// has been judged.
//
// ReadFaults wraps the store's KeyValueDB for the faults of reads, which the file layer cannot
// see: LevelDB answers a read of recent records from memory (memtable, block cache), without a
// file read. It runs a step right after a chosen read (AfterRead) and fails walks over a prefix
// (FailWalks).
//
//   FaultEnv env;
//   auto db = store::db::Open(dir, logger, {.env = &env});
//   env.FailLogWrites(KeyOp::kPut, "oska_member_", 3);  // the third shard write on fails
//   env.Shut();                                          // every write waits...
//   ASSERT_TRUE(env.WaitHeld(1, 5s));                    // ...one is at the gate
//   env.Open();
//
// Thread-safety: all members of both classes may be called from any thread.
#pragma once

#include <leveldb/env.h>
#include <leveldb/slice.h>
#include <leveldb/status.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "store/db/key_value_db.h"

namespace oska::testing {

enum class KeyOp { kPut, kDelete };

class FaultEnv : public leveldb::EnvWrapper {
 public:
  FaultEnv() : EnvWrapper(leveldb::Env::Default()) {}
  ~FaultEnv() override { Open(); }

  // While on, every append to a database file (log, tables, MANIFEST) fails ("IO error:
  // injected write failure").
  void FailWrites(bool on) { fail_writes_ = on; }

  // From the `nth` next log record of a batch that does `op` on a key under `prefix` on, every
  // such record fails as on a full disk ("IO error: No space left on device"); `nth` 0 lifts
  // the fault.
  void FailLogWrites(KeyOp op, std::string prefix, int nth = 1) {
    base::MutexLock lock(mu_);
    fail_rule_ = nth > 0 ? std::optional<Rule>(Rule{op, std::move(prefix)}) : std::nullopt;
    fail_from_ = nth;
    fail_seen_ = 0;
  }

  // Shuts the gate: every append (`prefix` empty) or the log records of batches that touch a key
  // under `prefix` wait until Open.
  void Shut(std::string prefix = "") {
    base::MutexLock lock(mu_);
    shut_ = true;
    gate_prefix_ = std::move(prefix);
  }
  void Open() {
    base::MutexLock lock(mu_);
    shut_ = false;
    cv_.SignalAll();
  }
  // Waits until `n` appends in all have been held at the gate.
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
    if (s.ok()) *out = new File(*out, this, IsLog(name));
    return s;
  }
  leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** out) override {
    // An appended-to log starts mid-block; its records are not followed (rules on keys do not
    // apply to it, the gate and FailWrites do).
    leveldb::Status s = target()->NewAppendableFile(name, out);
    if (s.ok()) *out = new File(*out, this, false);
    return s;
  }

 private:
  struct Rule {
    KeyOp op;
    std::string prefix;
  };
  // The keys a write batch (LevelDB's log record payload) puts and deletes.
  struct BatchKeys {
    std::vector<std::string> puts, deletes;
    bool Touch(KeyOp op, std::string_view prefix) const {
      for (const auto& k : op == KeyOp::kPut ? puts : deletes) {
        if (k.starts_with(prefix)) return true;
      }
      return false;
    }
    bool TouchAny(std::string_view prefix) const {
      return Touch(KeyOp::kPut, prefix) || Touch(KeyOp::kDelete, prefix);
    }
  };

  static bool IsLog(const std::string& name) {
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0;
  }

  static bool Varint(std::string_view& in, std::uint32_t& out) {
    out = 0;
    for (int shift = 0; shift <= 28 && !in.empty(); shift += 7) {
      const auto byte = static_cast<unsigned char>(in.front());
      in.remove_prefix(1);
      out |= static_cast<std::uint32_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }
  static bool Prefixed(std::string_view& in, std::string* out) {
    std::uint32_t n = 0;
    if (!Varint(in, n) || in.size() < n) return false;
    if (out != nullptr) out->assign(in.substr(0, n));
    in.remove_prefix(n);
    return true;
  }
  // A batch: sequence (8 bytes), count (4), then per entry a tag (1 put, 0 delete), the key and,
  // for a put, the value, each with a varint length. A fragment that ends early yields what it
  // holds.
  static BatchKeys ParseBatch(std::string_view in) {
    BatchKeys keys;
    if (in.size() < 12) return keys;
    in.remove_prefix(12);
    while (!in.empty()) {
      const char tag = in.front();
      in.remove_prefix(1);
      std::string key;
      if (!Prefixed(in, &key)) break;
      if (tag == 1) {
        keys.puts.push_back(std::move(key));
        if (!Prefixed(in, nullptr)) break;
      } else if (tag == 0) {
        keys.deletes.push_back(std::move(key));
      } else {
        break;
      }
    }
    return keys;
  }

  // Whether this log record fails; counts it against the rule.
  bool FailsRecord(const BatchKeys& keys) {
    base::MutexLock lock(mu_);
    if (!fail_rule_ || !keys.Touch(fail_rule_->op, fail_rule_->prefix)) return false;
    return ++fail_seen_ >= fail_from_;
  }
  // Holds the caller while the gate is shut for this append (`keys` null: not a log record).
  void Pass(const BatchKeys* keys) {
    base::MutexLock lock(mu_);
    if (!shut_) return;
    if (!gate_prefix_.empty() && (keys == nullptr || !keys->TouchAny(gate_prefix_))) return;
    ++held_;
    cv_.SignalAll();
    while (shut_) cv_.Wait(mu_);
  }

  // A database file. On a log file the records are followed as LevelDB's log writer lays them
  // out: 32 KiB blocks, a block's tail shorter than a header padded, each record a 7-byte header
  // (checksum, length, type) appended on its own and then its payload.
  class File : public leveldb::WritableFile {
   public:
    File(leveldb::WritableFile* base, FaultEnv* env, bool log)
        : base_(base), env_(env), log_(log) {}

    leveldb::Status Append(const leveldb::Slice& data) override {
      if (env_->fail_writes_) {
        if (log_ && header_) {
          header_.reset();  // the record's payload: the record is refused whole
        } else if (log_) {
          Follow(data, true);
        }
        return leveldb::Status::IOError("injected write failure");
      }
      if (!log_) {
        env_->Pass(nullptr);
        return base_->Append(data);
      }
      if (!header_) return Follow(data, false);
      // The payload of the record whose header waits.
      const std::string header = std::move(*header_);
      header_.reset();
      const auto type = static_cast<unsigned char>(header[6]);
      // A full record or the first fragment of one starts with the batch's header.
      const BatchKeys keys = type == 1 || type == 2
                                 ? ParseBatch(std::string_view(data.data(), data.size()))
                                 : BatchKeys{};
      if (env_->FailsRecord(keys)) return leveldb::Status::IOError("No space left on device");
      env_->Pass(&keys);
      leveldb::Status s = base_->Append(header);
      return s.ok() ? base_->Append(data) : s;
    }
    leveldb::Status Close() override { return base_->Close(); }
    leveldb::Status Flush() override { return base_->Flush(); }
    leveldb::Status Sync() override { return base_->Sync(); }

   private:
    static constexpr std::uint64_t kBlock = 32768;
    static constexpr std::uint64_t kHeader = 7;

    // An append at a record boundary: the padding of a block's tail, or a header. The writer
    // counts the whole record as written whether or not it gets that far, and so does this.
    leveldb::Status Follow(const leveldb::Slice& data, bool failing) {
      const std::uint64_t left = kBlock - offset_ % kBlock;
      if (left < kHeader || data.size() != kHeader) {
        offset_ += data.size();
        if (failing) return leveldb::Status::OK();
        env_->Pass(nullptr);
        return base_->Append(data);
      }
      const auto* h = reinterpret_cast<const unsigned char*>(data.data());
      offset_ += kHeader + (h[4] | (static_cast<std::uint64_t>(h[5]) << 8));
      if (!failing) header_ = data.ToString();
      return leveldb::Status::OK();
    }

    std::unique_ptr<leveldb::WritableFile> base_;
    FaultEnv* const env_;
    const bool log_;
    // Only the writer's thread appends (LevelDB serialises the writers of a file).
    std::uint64_t offset_ = 0;
    std::optional<std::string> header_;
  };

  std::atomic<bool> fail_writes_{false};
  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<Rule> fail_rule_ GUARDED_BY(mu_);
  int fail_from_ GUARDED_BY(mu_) = 0;
  int fail_seen_ GUARDED_BY(mu_) = 0;
  bool shut_ GUARDED_BY(mu_) = false;
  std::string gate_prefix_ GUARDED_BY(mu_);
  int held_ GUARDED_BY(mu_) = 0;
};

class ReadFaults : public store::db::KeyValueDB {
 public:
  explicit ReadFaults(std::unique_ptr<store::db::KeyValueDB> inner) : inner_(std::move(inner)) {}

  // Runs `step` once on the store, right after the `nth` next read (Get) of `key`.
  void AfterRead(const std::string& key, int nth, std::function<void(KeyValueDB&)> step) {
    base::MutexLock lock(mu_);
    read_key_ = key;
    reads_left_ = nth;
    after_read_ = std::move(step);
  }
  // While on, a walk over keys under `prefix` fails as over an unreadable table.
  void FailWalks(std::string prefix, bool on) {
    base::MutexLock lock(mu_);
    walk_prefix_ = on ? std::move(prefix) : std::string();
  }

  base::Result<std::string> Get(std::string_view key) override {
    auto value = inner_->Get(key);
    std::function<void(KeyValueDB&)> step;
    {
      base::MutexLock lock(mu_);
      if (after_read_ && key == read_key_ && --reads_left_ == 0) {
        step = std::exchange(after_read_, nullptr);
      }
    }
    if (step) step(*this);
    return value;
  }
  base::Status WalkRaw(std::string_view prefix, const store::db::RawIteratorFunc& fn) override {
    {
      base::MutexLock lock(mu_);
      if (!walk_prefix_.empty() && prefix.starts_with(walk_prefix_)) {
        return base::Error("Corruption: bad block");
      }
    }
    return inner_->WalkRaw(prefix, fn);
  }

  base::Status BatchDeleteByPrefix(std::string_view prefix) override {
    return inner_->BatchDeleteByPrefix(prefix);
  }
  base::Result<std::map<std::string, types::MessageExtend>> BatchGetByPrefix(
      std::string_view prefix) override {
    return inner_->BatchGetByPrefix(prefix);
  }
  base::Status BatchSaveMembers(const std::vector<types::MessageExtend>& members) override {
    return inner_->BatchSaveMembers(members);
  }
  base::Status Close() override { return inner_->Close(); }
  base::Status Delete(std::string_view key) override { return inner_->Delete(key); }
  base::Result<bool> Has(std::string_view key) override { return inner_->Has(key); }
  base::Result<bool> HasPrefix(std::string_view prefix) override {
    return inner_->HasPrefix(prefix);
  }
  base::Status Iterator(const store::db::IteratorFunc& fn) override { return inner_->Iterator(fn); }
  base::Status Put(std::string_view key, std::string_view value) override {
    return inner_->Put(key, value);
  }

 private:
  std::unique_ptr<store::db::KeyValueDB> inner_;
  base::Mutex mu_;
  std::string read_key_ GUARDED_BY(mu_);
  int reads_left_ GUARDED_BY(mu_) = 0;
  std::function<void(KeyValueDB&)> after_read_ GUARDED_BY(mu_);
  std::string walk_prefix_ GUARDED_BY(mu_);
};

}  // namespace oska::testing
