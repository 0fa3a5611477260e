// A KeyValueDB that passes every call to a real one, for tests that make one operation fail or
// wait: derive from it and override only that operation.
//
//   class FailingPut : public testing::ForwardingDB {
//     using ForwardingDB::ForwardingDB;
//     base::Status Put(std::string_view k, std::string_view v) override { ... }
//   };
//
// Thread-safety: as the wrapped database.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/db/key_value_db.h"

namespace oska::testing {

class ForwardingDB : public store::db::KeyValueDB {
 public:
  explicit ForwardingDB(std::unique_ptr<store::db::KeyValueDB> inner) : inner_(std::move(inner)) {}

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
  base::Result<std::string> Get(std::string_view key) override { return inner_->Get(key); }
  base::Result<bool> Has(std::string_view key) override { return inner_->Has(key); }
  base::Result<bool> HasPrefix(std::string_view prefix) override {
    return inner_->HasPrefix(prefix);
  }
  base::Status Iterator(const store::db::IteratorFunc& fn) override { return inner_->Iterator(fn); }
  base::Status Put(std::string_view key, std::string_view value) override {
    return inner_->Put(key, value);
  }
  base::Status WalkRaw(std::string_view prefix, const store::db::RawIteratorFunc& fn) override {
    return inner_->WalkRaw(prefix, fn);
  }

 private:
  std::unique_ptr<store::db::KeyValueDB> inner_;
};

}  // namespace oska::testing
